/*
 * Keeps one running copy per identifier and user through an abstract Unix socket named
 * "<id>.<uid>". The process whose bind succeeds holds the lock: its Holder thread accepts
 * connections, checks that the peer runs as the same user, reads a JSON message of arguments and
 * working directory, runs the callback on a detached thread and answers "ok". A later process
 * finds the name in use, connects, and hands its own start over through handOver, waiting for that
 * answer. Destroying the holder wakes its thread through a pipe, joins it and closes the socket,
 * which frees the name.
 */
#include "shell/instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <thread>

#include "base/json.h"
#include "base/oserror.h"
#include "base/tasks.h"

namespace calvimere::shell {

namespace {

using Clock = std::chrono::steady_clock;
// The deadline for one whole read on either side of a hand-over.
constexpr auto exchangeLimit = std::chrono::seconds(5);
// A 1 MiB cap: readAll fails once a message grows past it, and the connection is dropped
// unanswered.
constexpr std::size_t messageCap = 1 << 20;

// Owns one descriptor and closes it on destruction; move-only, and a moved-from Fd holds -1.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Waits for `events` on fd until `deadline`; false on time-out.
bool waitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    // The time left is recomputed on each pass, so retries after EINTR never stretch the total
    // wait, and it is clamped to fit poll's int time-out.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
    if (n > 0) return true;
    // EINTR retries; any other error is reported like a time-out, and a zero return loops so the
    // remaining time decides.
    if (n < 0 && errno != EINTR) return false;
  }
}

// Reads until end of stream, the cap or the deadline.
bool readAll(int fd, std::string& out, Clock::time_point deadline) {
  char buf[4096];
  for (;;) {
    if (!waitFor(fd, POLLIN, deadline)) return false;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    // Zero bytes means the peer shut down its writing side, which marks the end of a message in
    // both directions.
    if (n == 0) return true;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > messageCap) return false;
  }
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a closed peer an EPIPE error rather than a SIGPIPE that would end the
    // process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    // A partial send drops the bytes already sent and loops for the rest.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// SO_PEERCRED gives the credentials of the process on the other end; failing to read them counts
// as another user.
bool peerIsUs(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::geteuid();
}

// The uid keeps each user's lock apart: id "app" for uid 1000 becomes "app.1000".
std::string lockName(std::string_view id) { return std::string(id) + "." + std::to_string(::geteuid()); }

sockaddr_un address(const std::string& name, socklen_t& len) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  a.sun_path[0] = '\0';  // abstract: no file, gone with the last descriptor
  std::memcpy(a.sun_path + 1, name.data(), name.size());
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return a;
}

// The lock's owner side, alive while the process holds the lock.
class Holder final : public InstanceLock {
 public:
  Holder(Fd listener, Fd wakeRead, Fd wakeWrite, std::function<void(const SecondStart&)> cb)
      : listener_(std::move(listener)), wakeRead_(std::move(wakeRead)), wakeWrite_(std::move(wakeWrite)),
        cb_(std::move(cb)) {
    // Without a thread the lock is left unserved, and the caller gives it up.
    if (auto t = base::StartThread([this] { serve(); })) thread_ = std::move(*t);
  }
  ~Holder() override {
    // The byte on the wake pipe ends serve's poll so the join returns; the write's result is
    // ignored on purpose.
    char b = 1;
    (void)!::write(wakeWrite_.get(), &b, 1);
    if (thread_.joinable()) thread_.join();
  }
  bool Serving() const { return thread_.joinable(); }

 private:
  void serve() {
    for (;;) {
      pollfd p[2] = {{listener_.get(), POLLIN, 0}, {wakeRead_.get(), POLLIN, 0}};
      // No time-out: only a connection or the wake pipe ends the wait.
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // The wake pipe is checked first, so shutting down wins over waiting connections.
      if (p[1].revents != 0) return;
      if (p[0].revents == 0) continue;
      // Connections are served one at a time on this thread; closing conn at the end of the pass
      // ends the reply for the second start.
      Fd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (conn.get() < 0) continue;
      handle(conn.get());
    }
  }

  void handle(int fd) {
    // Connections from another user are closed with no reply, so their hand-over reports no
    // answer.
    if (!peerIsUs(fd)) return;
    std::string text;
    if (!readAll(fd, text, Clock::now() + exchangeLimit)) return;
    auto doc = base::json::Parse(text);
    // Malformed text is dropped silently; the connection closes without "ok".
    if (!doc || !doc->value().is_object()) return;
    SecondStart s;
    base::json::Fields f(*doc);
    f.Texts("args", s.args).Text("dir", s.workingDirectory);
    if (!f.ok()) return;
    // Without a thread for the callback the second start is not answered, so it ends with an error of its own.
    if (cb_ && !base::StartDetached([cb = cb_, s = std::move(s)] { cb(s); })) return;
    (void)writeAll(fd, "ok");
  }

  Fd listener_, wakeRead_, wakeWrite_;
  // May be empty; second starts are then still answered "ok".
  std::function<void(const SecondStart&)> cb_;
  // Not joinable when no thread could be started, which Serving reports.
  std::thread thread_;
};

// Hands `self` to the holder behind `fd` (already connected).
base::Result<void> handOver(int fd, const std::string& name, const SecondStart& self) {
  // Our arguments are never sent to a process of another user.
  if (!peerIsUs(fd)) {
    return base::Error::New("single-instance lock \"" + name + "\" is held by another user");
  }
  base::json::Value msg = base::json::Value::object();
  base::json::Value args = base::json::Value::array();
  for (const auto& a : self.args) args.push_back(a);
  msg["args"] = std::move(args);
  msg["dir"] = self.workingDirectory;
  // Shutting down the writing side ends the holder's readAll with the full message.
  if (!writeAll(fd, base::json::Write(msg)) || ::shutdown(fd, SHUT_WR) != 0) {
    return base::SyscallError("single-instance hand-over: write", errno);
  }
  std::string reply;
  // Anything but exactly "ok", or no reply within five seconds, counts as no answer.
  if (!readAll(fd, reply, Clock::now() + exchangeLimit) || reply != "ok") {
    return base::Error::New("single-instance hand-over: the running copy did not answer");
  }
  return base::Ok();
}

}  // namespace

base::Result<LockOutcome> AcquireInstanceLock(std::string_view id, const SecondStart& self,
                                              std::function<void(const SecondStart&)> onSecondStart) {
  std::string name = lockName(id);
  if (id.empty() || id.size() > 90) {  // with ".<uid>" it fits an abstract socket name
    return base::Error::New("single-instance identifier must be 1 to 90 bytes long");
  }
  socklen_t len = 0;
  sockaddr_un addr = address(name, len);
  // The holder may be going away between our bind and connect: try a few times.
  for (int attempt = 0; attempt < 20; ++attempt) {
    Fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (s.get() < 0) return base::SyscallError("socket", errno);
    if (::bind(s.get(), reinterpret_cast<const sockaddr*>(&addr), len) == 0) {
      if (::listen(s.get(), 8) != 0) return base::SyscallError("listen", errno);
      int pipefd[2];
      if (::pipe2(pipefd, O_CLOEXEC) != 0) return base::SyscallError("pipe", errno);
      auto holder = std::make_unique<Holder>(std::move(s), Fd(pipefd[0]), Fd(pipefd[1]), std::move(onSecondStart));
      // Returning destroys the holder: with no thread to join, its socket closes and the name is
      // freed again.
      if (!holder->Serving()) {
        return base::Error::New("single-instance lock \"" + name + "\": the system has no thread to spare");
      }
      LockOutcome out;
      out.lock = std::move(holder);
      return out;
    }
    // Any bind error other than the name being taken is final.
    if (errno != EADDRINUSE) return base::SyscallError("bind @" + name, errno);
    Fd c(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (c.get() < 0) return base::SyscallError("socket", errno);
    if (::connect(c.get(), reinterpret_cast<const sockaddr*>(&addr), len) == 0) {
      auto done = handOver(c.get(), name, self);
      if (!done) return done.error();
      LockOutcome out;
      out.handedOver = true;
      return out;
    }
    if (errno != ECONNREFUSED) return base::SyscallError("connect @" + name, errno);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return base::Error::New("single-instance lock \"" + name + "\" could not be taken");
}

// The start of this process in the form a second start sends: its arguments without the program
// path, and its working directory.
SecondStart CurrentStart() {
  SecondStart s;
  std::string all;
  int fd = ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    char buf[4096];
    // Reads to the end, retrying after EINTR and stopping on any other error.
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR);) {
      if (n > 0) all.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
  }
  std::size_t start = 0;
  bool first = true;
  // Splits on NUL and skips the program path: "prog\0-v\0\0x\0" gives {"-v", "", "x"}, and the
  // trailing NUL adds no empty argument.
  while (start < all.size()) {
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    if (!first) s.args.push_back(all.substr(start, end - start));
    first = false;
    start = end + 1;
  }
  char buf[PATH_MAX];
  // When getcwd fails the working directory stays empty.
  if (::getcwd(buf, sizeof buf) != nullptr) s.workingDirectory = buf;
  return s;
}

}  // namespace calvimere::shell
