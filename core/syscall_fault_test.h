// Failures that only the system gives, for tests: a child process to run them in, seccomp filters that make chosen
// system calls of that process fail with a chosen errno from then on, and each allocation of an operation refused in
// turn inside children.
//
//   int rc = test::inChild([&] {
//     if (!test::failCalls(test::failing::openForReading, EMFILE)) return 10;
//     return s.Update(change).result ? 1 : 0;
//   });
#pragma once

#include <grp.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <exception>
#include <functional>
#include <iterator>
#include <new>
#include <vector>

namespace calvimere::core::test {

// Runs `fn` in a child process (`unprivileged`: without root's right to ignore file modes); its exit status. The
// test program has threads of its own, and a child forked while one of them held a lock of the allocator waits on it
// for ever: a child that has not ended within a minute is such a one, and a fresh child runs `fn` again.
inline int inChild(const std::function<int()>& fn, bool unprivileged = false) {
  constexpr int tries = 3;
  constexpr auto patience = std::chrono::seconds(60);
  for (int t = 0; t < tries; ++t) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (unprivileged && ::geteuid() == 0 &&
          (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
           ::setresuid(65534, 65534, 65534) != 0)) {
        ::_exit(100);
      }
      ::_exit(fn());
    }
    const auto until = std::chrono::steady_clock::now() + patience;
    int status = 0;
    pid_t got = 0;
    while ((got = ::waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < until) {
      ::usleep(10000);
    }
    if (got == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 101;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  return 102;
}

enum class failing {
  openForReading,  // openat with O_RDONLY (opening to write still works)
  reading,         // read
  syncing,         // fsync
};

// Makes the chosen calls of this process fail with `err` from now on; false when the filter could not be set.
inline bool failCalls(failing what, int err) {
  const auto nr = static_cast<__u32>(offsetof(seccomp_data, nr));
  const auto flags = static_cast<__u32>(offsetof(seccomp_data, args[2]));  // low half on little-endian machines
  const __u32 refuse = SECCOMP_RET_ERRNO | (static_cast<__u32>(err) & SECCOMP_RET_DATA);
  const __u32 call = what == failing::openForReading ? __NR_openat : what == failing::reading ? __NR_read : __NR_fsync;
  sock_filter filter[] = {
      {BPF_LD | BPF_W | BPF_ABS, 0, 0, nr},
      {BPF_JMP | BPF_JEQ | BPF_K, 0, 5, call},  // any other call: allowed
      {BPF_RET | BPF_K, 0, 0, refuse},  // replaced below for openat, whose flags decide
      {BPF_LD | BPF_W | BPF_ABS, 0, 0, flags},
      {BPF_ALU | BPF_AND | BPF_K, 0, 0, O_ACCMODE},
      {BPF_JMP | BPF_JEQ | BPF_K, 0, 1, O_RDONLY},
      {BPF_RET | BPF_K, 0, 0, refuse},
      {BPF_RET | BPF_K, 0, 0, SECCOMP_RET_ALLOW},
  };
  // Any call but openat is refused whatever its arguments: skip straight past the flag test to its refusal.
  if (what == failing::openForReading) filter[2] = {BPF_JMP | BPF_JA, 0, 0, 0};
  sock_fprog prog{static_cast<unsigned short>(std::size(filter)), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

// What the tries of eachAllocationInChild saw.
struct AllocationTries {
  long failed = 0;            // tries that answered a clean failure
  long lostAt = -1;           // the try that lost something, or -1
  std::vector<long> endedAt;  // tries that ended their child (a refusal inside a noexcept destructor)
};

// Runs attempt(i) for each i in [0, n) in a child process (0: it succeeded, 1: it failed cleanly, else: something
// was lost), starting a new child past a try that ends one: destroying a parsed document can allocate inside the
// JSON library's noexcept destructor, which ends the program. The caller checks its state after each ended child.
inline AllocationTries eachAllocationInChild(long n, const std::function<int(long)>& attempt,
                                             const std::function<void(long)>& afterEnded) {
  struct shared {
    long at = 0;
    long failed = 0;
  };
  void* mem = ::mmap(nullptr, sizeof(shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) std::abort();
  auto* p = new (mem) shared{};
  AllocationTries out;
  for (long next = 0; next < n;) {
    const int rc = inChild([&] {
      std::set_terminate([] { ::_exit(3); });
      for (long i = next; i < n; ++i) {
        p->at = i;
        const int r = attempt(i);
        if (r == 1) ++p->failed;
        if (r != 0 && r != 1) return 1;
      }
      return 0;
    });
    if (rc == 1) {
      out.lostAt = p->at;
      break;
    }
    if (rc == 0) break;
    out.endedAt.push_back(p->at);
    afterEnded(p->at);
    next = p->at + 1;
  }
  out.failed = p->failed;
  ::munmap(mem, sizeof(shared));
  return out;
}

}  // namespace calvimere::core::test
