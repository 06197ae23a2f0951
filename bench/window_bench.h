// Pieces of the window figures (shell_bench, app_bench): their own Xvfb, child programs with pipes, the PSS of a
// process tree, and the median of alternating runs.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/children.h"
#include "testing/xvfb.h"

namespace calvimere::bench {

using namespace std::chrono_literals;

inline bool QuickMode() {
  const char* q = std::getenv("CALVIMERE_BENCH_QUICK");
  return q != nullptr && std::string(q) == "1";
}

struct Child {
  pid_t pid = -1;
  int in = -1, out = -1;
};

// Starts argv[0] (a path) with exactly `env`; its standard error goes to /dev/null.
inline Child Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    std::vector<char*> a, e;
    for (const auto& s : argv) a.push_back(::strdup(s.c_str()));
    a.push_back(nullptr);
    for (const auto& s : env) e.push_back(::strdup(s.c_str()));
    e.push_back(nullptr);
    ::execve(a[0], a.data(), e.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  return {pid, in[1], out[0]};
}

// Reads one line within the limit.
using ::calvimere::testing::ReadLine;
using ::calvimere::testing::ChildrenOf;

// PSS of the process and all its descendants, in kB.
inline long long TreePSS(pid_t root) {
  long long total = 0;
  std::vector<pid_t> todo = {root};
  while (!todo.empty()) {
    pid_t p = todo.back();
    todo.pop_back();
    std::ifstream f("/proc/" + std::to_string(p) + "/smaps_rollup");
    for (std::string line; std::getline(f, line);) {
      if (line.rfind("Pss:", 0) == 0) total += std::stoll(line.substr(4));
    }
    for (pid_t c : ChildrenOf(p)) todo.push_back(c);
  }
  return total;
}

// Ends the program (its input closes; with `terminate` it is also sent SIGTERM) and waits until it and its helper
// processes are gone (the bench is their subreaper); `keep` (Xvfb) stays.
inline void Finish(Child& c, pid_t keep, bool terminate = false) {
  ::close(c.in);
  if (terminate) ::kill(c.pid, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + 10s;
  int status = 0;
  while (::waitpid(c.pid, &status, WNOHANG) != c.pid) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(c.pid, SIGKILL);
      ::waitpid(c.pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  ::close(c.out);
  deadline = std::chrono::steady_clock::now() + 5s;
  for (;;) {
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    auto left = ChildrenOf(::getpid());
    std::erase(left, keep);
    if (left.empty()) return;
    if (std::chrono::steady_clock::now() > deadline) {
      for (pid_t p : left) {
        ::kill(p, SIGKILL);
        ::waitpid(p, nullptr, 0);
      }
      return;
    }
    std::this_thread::sleep_for(20ms);
  }
}

inline double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

using ::calvimere::testing::StartXvfb;
using ::calvimere::testing::StopXvfb;

// The environment of a window program on `display` with its own home, temporary and XDG folders under `home` (made
// here): no accessibility bus, no session bus, no compositing, as the window tests run.
inline std::vector<std::string> WindowEnv(int display, const std::string& home) {
  std::filesystem::create_directories(home + "/run");
  std::filesystem::permissions(home + "/run", std::filesystem::perms::owner_all);
  std::filesystem::create_directories(home + "/tmp");
  const char* path = std::getenv("PATH");
  return {"DISPLAY=:" + std::to_string(display), "NO_AT_BRIDGE=1", "DBUS_SESSION_BUS_ADDRESS=disabled:",
          "WEBKIT_DISABLE_COMPOSITING_MODE=1", "WEBKIT_DISABLE_DMABUF_RENDERER=1", "XDG_CACHE_HOME=" + home + "/cache",
          "XDG_DATA_HOME=" + home + "/data", "XDG_CONFIG_HOME=" + home + "/config", "XDG_RUNTIME_DIR=" + home + "/run",
          "HOME=" + home, "TMPDIR=" + home + "/tmp", std::string("PATH=") + (path != nullptr ? path : "/usr/bin:/bin")};
}

}  // namespace calvimere::bench
