// Failures that only the system gives, for tests: a child process to run them in, seccomp filters that make chosen
// system calls of that process fail with a chosen errno from then on, and each allocation of an operation refused in
// turn inside children.
//
// The child is a fresh copy of the test program (testing/copy.h), never a fork of this one with its threads: the copy
// runs the test from its start again up to the same call, and runs the lambda there. So, before a call to inChild or
// eachAllocationInChild, a test runs only what does the same when run again: its temporary folders (testing::TempDir)
// are shared with the copy, so writes there must put the same bytes each time; what else it makes (a fake service,
// threads, the core and its tasks) the copy makes again for itself; and the calls before answer 0 in the copy (a
// success, with no tries for eachAllocationInChild). The lambda's answer is the child's exit status, as before.
//
//   int rc = test::inChild([&] {
//     if (!test::failCalls(test::failing::openForReading, EMFILE)) return 10;
//     return s.Update(change).result ? 1 : 0;
//   });
#pragma once

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstddef>
#include <cstdlib>
#include <exception>
#include <functional>
#include <iterator>
#include <vector>

#include "testing/copy.h"

namespace calvimere::core::test {

// Runs `fn` in a child process (`unprivileged`: without root's right to ignore file modes); its exit status (100
// when it could not leave root, 101 when a signal ended it or it could not be run at all).
inline int inChild(const std::function<int()>& fn, bool unprivileged = false) {
  const int rc = testing::RunInCopy(fn, testing::CopyOptions{.nobody = unprivileged});
  return rc >= 128 || rc == testing::copyUnprepared || rc == testing::copyMissedCall ? 101 : rc;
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
  // The words the children share with this process: the first try (set here), the try running, the clean failures.
  enum { first, at, failed };
  const int call = testing::NextCopyCall();
  testing::CopyWords words;
  AllocationTries out;
  for (long next = 0; next < n;) {
    words.word[first] = next;
    words.word[at] = next;
    const int rc = testing::RunCallInCopy(
        call,
        [&](testing::CopyWords& w) {
          std::set_terminate([] { ::_exit(3); });
          for (long i = w.word[first]; i < n; ++i) {
            w.word[at] = i;
            const int r = attempt(i);
            if (r == 1) ++w.word[failed];
            if (r != 0 && r != 1) return 1;
          }
          return 0;
        },
        {}, &words);
    // A copy that could not be made or never reached the tries ran none: the run is lost there, as inChild says.
    if (rc == 1 || rc == testing::copyUnprepared || rc == testing::copyMissedCall) {
      out.lostAt = words.word[at];
      break;
    }
    if (rc == 0) break;
    out.endedAt.push_back(words.word[at]);
    afterEnded(words.word[at]);
    next = words.word[at] + 1;
  }
  out.failed = words.word[failed];
  return out;
}

}  // namespace calvimere::core::test
