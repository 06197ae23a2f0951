// Test-only pieces shared by the helper's tests: the fake engine (engine/fake_platform.h) as they script it, a real
// helper server on a socket in a temporary folder, raw socket exchanges and a temporary folder that removes itself.
//
//   helper::testing::TempDir dir;
//   auto fake = helper::testing::FakeEngine();
//   helper::testing::TestServer server(dir.path, fake, "1.0.0-1");
//   std::string answer = helper::testing::Exchange(server.opts.socketPath, {"{\"op\":\"status\"}"});
#pragma once

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/fake_platform.h"
#include "engine/platform.h"
#include "helper/options.h"
#include "helper/server.h"
#include "testing/tempdir.h"

namespace calvimere::helper::testing {

using namespace std::chrono_literals;

// The shared temporary folder, read by these tests as `dir.path`.
struct TempDir : calvimere::testing::TempDir {
  TempDir() : calvimere::testing::TempDir("helper") {}
  const std::string path = calvimere::testing::TempDir::path();
};

// The fake engine as these tests script it: it decodes only JSON, as the real decoder does.
inline std::shared_ptr<engine::test::FakePlatform> FakeEngine() {
  engine::test::Script s;
  s.onlyJSON = true;
  return std::make_shared<engine::test::FakePlatform>(std::move(s));
}

// Connects to a Unix socket; -1 with errno set on failure.
inline int ConnectUnix(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

// Sends `parts` one after another with `pause` between them, optionally ends the sending side, and reads until the
// server closes. Returns everything the server sent.
inline std::string Exchange(const std::string& path, const std::vector<std::string>& parts,
                            std::chrono::milliseconds pause = 0ms, bool endSending = false) {
  const int fd = ConnectUnix(path);
  if (fd < 0) return "<connect failed: " + std::string(std::strerror(errno)) + ">";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) std::this_thread::sleep_for(pause);
    (void)::send(fd, parts[i].data(), parts[i].size(), MSG_NOSIGNAL);
  }
  if (endSending) ::shutdown(fd, SHUT_WR);
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// A real helper server on "helper.sock" in `dir`, serving until destroyed.
class TestServer {
 public:
  TestServer(const std::string& dir, std::shared_ptr<engine::Platform> platform, std::string version,
             std::int64_t owner = 0, Options base = {}) {
    opts = std::move(base);
    opts.socketPath = dir + "/helper.sock";
    opts.logDir = dir + "/log";
    opts.engine.platform = std::move(platform);
    opts.serveContext = base::Context::Background().WithCancel();
    thread_ = std::thread([this, version = std::move(version), owner] {
      auto r = Serve(version, owner, opts);
      std::lock_guard lock(mu_);
      result_ = r ? "" : r.error().text();
      done_ = true;
      cv_.notify_all();
    });
    // Ready once the socket file has its final owner and mode and takes connections: the file appears at bind
    // (already 0600), listen and chown follow, so no single one of these is enough.
    for (int i = 0; i < 2000; ++i) {
      struct stat st {};
      if (::stat(opts.socketPath.c_str(), &st) == 0 && st.st_uid == static_cast<uid_t>(owner) &&
          (st.st_mode & 07777) == 0600 && Accepting())
        return;
      {
        std::lock_guard lock(mu_);
        if (done_) return;
      }
      std::this_thread::sleep_for(1ms);
    }
  }
  ~TestServer() {
    opts.serveContext.Cancel();
    thread_.join();
  }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // Serve's error text once it has returned, or none while it serves.
  std::optional<std::string> Ended() {
    std::lock_guard lock(mu_);
    if (!done_) return std::nullopt;
    return result_;
  }

  Options opts;

 private:
  bool Accepting() const {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, opts.socketPath.c_str(), sizeof(addr.sun_path) - 1);
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0;
    ::close(fd);
    return ok;
  }

  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::string result_;
};

}  // namespace calvimere::helper::testing
