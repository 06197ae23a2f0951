// Runs a piece of a test in a child process that may make only a few more threads, so that code meeting a machine
// short of threads can be watched without starving the test run. The child keeps root's file access (tests read and
// write their folders as before) but runs under a real user id of its own, which the thread limit counts alone.
// Header-only, so that tests of every package can use it.
//
//   const int status = testing::WithThreadLimit(2, [&] { return list.Refresh(ctx, account, false) ? 0 : 1; });
//   EXPECT_EQ(status, 0);   // 128 + N when signal N ended the child (6: an abort)
#pragma once

#include <linux/capability.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>

namespace calvimere::testing {

// True where the limit can be set up: only root can take a user id of its own.
inline bool ThreadLimitAvailable() { return ::geteuid() == 0; }

// Runs `body` in a child that may start at most `threads` threads (or processes) at once; answers the child's exit
// status: what `body` returned, 128 + N when signal N ended it (an exception escaping `body` aborts, as it would the
// program), or 120 when the limit could not be set up. A child still running after `bound` seconds is ended by
// SIGALRM (a hang reads as 128 + 14).
inline int WithThreadLimit(int threads, const std::function<int()>& body, unsigned bound = 60) {
  const pid_t pid = ::fork();
  if (pid < 0) return 120;
  if (pid == 0) {
    ::alarm(bound);
    // The limit counts the processes of the real user id, and never those of root or of a holder of CAP_SYS_RESOURCE
    // or CAP_SYS_ADMIN: take an unused real id and drop those two, keeping the effective id (and the file access).
    const uid_t own = 3000000000u + static_cast<uid_t>(::getpid());
    if (::setresuid(own, 0, 0) != 0) ::_exit(120);
    __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct caps[_LINUX_CAPABILITY_U32S_3]{};
    if (::syscall(SYS_capget, &head, caps) != 0) ::_exit(120);
    for (const int cap : {CAP_SYS_RESOURCE, CAP_SYS_ADMIN}) {
      const unsigned bit = 1u << (cap % 32);
      caps[cap / 32].effective &= ~bit;
      caps[cap / 32].permitted &= ~bit;
      caps[cap / 32].inheritable &= ~bit;
    }
    if (::syscall(SYS_capset, &head, caps) != 0) ::_exit(120);
    // This process itself is the one already counted.
    const rlimit lim{static_cast<rlim_t>(threads) + 1, static_cast<rlim_t>(threads) + 1};
    if (::setrlimit(RLIMIT_NPROC, &lim) != 0) ::_exit(120);
    int status = 0;
    try {
      status = body();
    } catch (...) {
      std::abort();  // what an exception that escapes does to the program
    }
    ::_exit(status);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return 120;
  }
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

}  // namespace calvimere::testing
