#include "helper/protocol.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>

#include "base/oserror.h"
#include "base/text.h"

namespace calvimere::helper {
namespace {

using Clock = std::chrono::steady_clock;
namespace json = base::json;

constexpr std::size_t clientReadSize = 64 << 10;

// Closes a descriptor on every way out.
class fdGuard {
 public:
  explicit fdGuard(int fd) : fd_(fd) {}
  ~fdGuard() {
    if (fd_ >= 0) ::close(fd_);
  }
  fdGuard(const fdGuard&) = delete;
  fdGuard& operator=(const fdGuard&) = delete;

 private:
  int fd_;
};

// Waits until `fd` is ready for `events` or the deadline passes.
base::Result<void> waitFd(int fd, short events, std::optional<Clock::time_point> deadline, std::string_view op,
                          std::string_view name) {
  for (;;) {
    int timeoutMs = -1;
    if (deadline) {
      const auto left = *deadline - Clock::now();
      if (left <= Clock::duration::zero()) return base::TimeoutError(op, name);
      // Round up so that a wait never ends just before the deadline and spins.
      timeoutMs = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    }
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, timeoutMs);
    if (n > 0) return base::Ok();
    if (n == 0) {
      if (deadline && Clock::now() >= *deadline) return base::TimeoutError(op, name);
      continue;
    }
    if (errno == EINTR) continue;
    return base::PathError(op, name, errno);
  }
}

base::Result<void> connectUnix(int fd, const std::string& path, Duration limit) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(addr.sun_path)) return base::PathError("dial", path, EINVAL);
  std::memcpy(addr.sun_path, path.data(), path.size());
  const auto deadline = Clock::now() + limit;
  for (;;) {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0) return base::Ok();
    const int err = errno;
    if (err == EINPROGRESS || err == EINTR) {
      if (auto w = waitFd(fd, POLLOUT, deadline, "dial", path); !w) return w.error();
      int soErr = 0;
      socklen_t len = sizeof(soErr);
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len) != 0) return base::PathError("dial", path, errno);
      if (soErr != 0) return base::PathError("dial", path, soErr);
      return base::Ok();
    }
    if (err != EAGAIN) return base::PathError("dial", path, err);
    // A full listen queue: a Unix socket refuses at once instead of waiting, so try again until the limit.
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return base::TimeoutError("dial", path);
    std::this_thread::sleep_for(std::min<Clock::duration>(left, std::chrono::milliseconds(10)));
  }
}

}  // namespace

// The records are written field by field rather than through a JSON value: a value copies every text it holds, and
// takes memory to go away again.
namespace {

void appendField(std::string& out, std::string_view key, std::string_view text) {
  out += out.size() > 1 ? ",\"" : "\"";
  out += key;
  out += "\":";
  json::AppendString(out, text, true);
}

}  // namespace

std::string writeRequest(const request& r) {
  std::string out = "{";
  appendField(out, "op", r.Op);
  if (!r.Config.empty()) appendField(out, "config", r.Config);
  out += "}\n";
  return out;
}

std::string writeResponse(const response& r) {
  std::string out = r.OK ? "{\"ok\":true" : "{\"ok\":false";
  if (!r.Error.empty()) appendField(out, "error", r.Error);
  if (!r.Status.empty()) appendField(out, "status", r.Status);
  if (!r.Version.empty()) appendField(out, "version", r.Version);
  if (!r.Log.empty()) appendField(out, "log", r.Log);
  out += "}\n";
  return out;
}

std::string_view opBeginning(std::string_view op) { return base::Beginning(op, maxOpBytes); }

base::Result<request> decodeRequest(const json::Value& v) {
  request r;
  if (v.is_null()) return r;
  if (!v.is_object()) return base::Error::New("the request is not a JSON object");
  json::Fields f(v);
  f.Text("op", r.Op).Text("config", r.Config);
  if (!f.ok()) return base::Error::New("the request's field \"" + f.failedKey() + "\" is not a text");
  r.Op.resize(opBeginning(r.Op).size());
  return r;
}

base::Result<response> decodeResponse(const json::Value& v) {
  response r;
  if (v.is_null()) return r;
  if (!v.is_object()) return base::Error::New("the response is not a JSON object");
  json::Fields f(v);
  f.Bool("ok", r.OK).Text("error", r.Error).Text("status", r.Status).Text("version", r.Version).Text("log", r.Log);
  if (!f.ok()) return base::Error::New("the response's field \"" + f.failedKey() + "\" has the wrong type");
  return r;
}

std::optional<base::Result<json::Tree>> valueReader::Feed(std::string_view bytes) {
  buf_.append(bytes);
  if (!mayBeWhole_) {
    if (!scan()) return std::nullopt;
    mayBeWhole_ = true;
  }
  return tryDecode();
}

base::Result<json::Tree> valueReader::End() {
  if (!scanner_.started()) return base::Error::New("EOF");
  if (scanner_.scalarOpen() && !mayBeWhole_) {
    // A number or word at the very end of the stream is whole only now that nothing can follow it.
    ++test_.decodes;
    return json::Parse(buf_);
  }
  // Anything else the decoder has judged already, or it was cut short: decoding it again would tell no more.
  return base::Error::New("unexpected EOF");
}

std::optional<base::Result<json::Tree>> valueReader::tryDecode() {
  ++test_.decodes;
  json::Prefix p = json::ParsePrefix(buf_);
  if (p.value) return base::Result<json::Tree>(std::move(*p.value));
  if (!p.error.empty()) return base::Result<json::Tree>(base::Error::New(p.error));
  return std::nullopt;
}

// True once the bytes so far may hold a whole value, or show that they never will.
bool valueReader::scan() {
  for (; scanned_ < buf_.size(); ++scanned_) {
    if (scanner_.Step(buf_[scanned_]) == json::Scanner::Token::other || scanner_.ended()) return true;
  }
  return false;
}

base::Result<json::Tree> readValue(int fd, std::span<char> chunk, std::optional<Clock::time_point> deadline,
                                    std::string_view name) {
  valueReader reader;
  for (;;) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n > 0) {
      if (auto r = reader.Feed(std::string_view(chunk.data(), static_cast<std::size_t>(n)))) return std::move(*r);
      continue;
    }
    if (n == 0) return reader.End();
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (auto w = waitFd(fd, POLLIN, deadline, "read", name); !w) return w.error();
      continue;
    }
    return base::PathError("read", name, errno);
  }
}

base::Result<void> writeAll(int fd, std::string_view data, std::optional<Clock::time_point> deadline,
                            std::string_view name) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (auto w = waitFd(fd, POLLOUT, deadline, "write", name); !w) return w.error();
      continue;
    }
    return base::PathError("write", name, errno);
  }
  return base::Ok();
}

base::Result<response> call(std::string_view op, std::string_view config, Duration limit, const Options& opts) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return base::SyscallError("socket", errno);
  fdGuard guard(fd);
  if (auto c = connectUnix(fd, opts.socketPath, opts.connectLimit); !c) return c.error();
  // One deadline for the whole exchange, both the write and the read.
  const auto deadline = Clock::now() + limit;
  if (auto w = writeAll(fd, writeRequest({std::string(op), std::string(config)}), deadline, opts.socketPath); !w) {
    return w.error();
  }
  // Answers are small (the largest is a log tail of 8192 bytes); a longer one just takes more reads.
  std::unique_ptr<char[]> chunk(new char[clientReadSize]);
  auto v = readValue(fd, {chunk.get(), clientReadSize}, deadline, opts.socketPath);
  if (!v) return v.error();
  return decodeResponse(*v);
}

}  // namespace calvimere::helper
