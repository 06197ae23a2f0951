// Runs a piece of a test in a process that may make only a few more threads, so that code meeting a machine short of
// threads can be watched without starving the test run. The process is a fresh copy of the test program with the
// limit set before exec (testing/copy.h says what may come before the call). The copy keeps root's file access but
// runs the body under a real user id of its own, which the thread limit counts alone. Header-only, so that tests of
// every package can use it; call it on the test's own thread, from the test body.
//
//   const int status = testing::WithThreadLimit(2, [&] { return list.Refresh(ctx, account, false) ? 0 : 1; });
//   EXPECT_EQ(status, 0);   // 128 + N when signal N ended the copy (6: an abort)
#pragma once

#include <functional>

#include "testing/copy.h"

namespace calvimere::testing {

// True where the limit can be set up: only root can take a user id of its own.
inline bool ThreadLimitAvailable() { return ::geteuid() == 0; }

// Runs `body` in a copy of the test program that may start at most `threads` threads (or processes) at once; answers
// the copy's exit status: what `body` returned, 128 + N when signal N ended it (an exception escaping `body` aborts,
// as it would the program), 120 when the limit could not be set up, or 121 when the copy ended without reaching the
// call. A copy still running after `bound` seconds is ended by SIGALRM (a hang reads as 128 + 14).
inline int WithThreadLimit(int threads, const std::function<int()>& body, unsigned bound = 60) {
  return RunInCopy(body, CopyOptions{.processes = threads, .ownUserID = true, .bound = bound});
}

}  // namespace calvimere::testing
