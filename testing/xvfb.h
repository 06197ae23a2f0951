// A display of a test's or benchmark's own: Xvfb started on a display number it picks itself, and stopped.
//
//   pid_t pid;
//   if (auto n = testing::StartXvfb(pid)) { use ":" + std::to_string(*n); testing::StopXvfb(pid); }
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

namespace calvimere::testing {

// One line from `fd` without its newline; nothing when `limit` passes first or the stream ends.
inline std::optional<std::string> ReadLine(int fd, std::chrono::milliseconds limit) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char c;
    if (::read(fd, &c, 1) != 1) return std::nullopt;
    if (c == '\n') return line;
    line += c;
  }
}

inline void StopXvfb(pid_t pid) {
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

// Starts Xvfb with one screen of `geometry` ("WxHxD"), its output discarded; answers the display number, or nothing
// when it did not tell one within 10 s. Only system calls run between fork and exec: the caller may have threads.
inline std::optional<int> StartXvfb(pid_t& pid, const char* geometry = "1024x768x24") {
  using namespace std::chrono_literals;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  std::string fd = std::to_string(fds[1]);
  std::string prog = "/usr/bin/Xvfb";
  const char* argv[] = {prog.c_str(), "-displayfd", fd.c_str(), "-screen", "0", geometry, "-nolisten", "tcp", nullptr};
  pid = ::fork();
  if (pid == 0) {
    ::fcntl(fds[1], F_SETFD, 0);  // the server writes its number here
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    ::execv(prog.c_str(), const_cast<char* const*>(argv));
    ::_exit(127);
  }
  ::close(fds[1]);
  if (null >= 0) ::close(null);
  const auto line = pid > 0 ? ReadLine(fds[0], 10s) : std::nullopt;
  ::close(fds[0]);
  if (!line || line->empty() || line->find_first_not_of("0123456789") != std::string::npos) {
    if (pid > 0) StopXvfb(pid);
    pid = -1;
    return std::nullopt;
  }
  return std::stoi(*line);
}

}  // namespace calvimere::testing
