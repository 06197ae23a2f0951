/*
 * Checks ChildrenOf against a real forked child: it is listed under this process even when its
 * name mimics the stat fields that follow it, under no other parent, and no more once it has been
 * killed and reaped.
 */
#include "testing/children.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>

namespace calvimere::testing {
namespace {

bool listed(pid_t p, pid_t parent = ::getpid()) {
  const std::vector<pid_t> children = ChildrenOf(parent);
  return std::find(children.begin(), children.end(), p) != children.end();
}

TEST(ChildrenTest, ListsAChildWhateverItsNameUntilItIsReaped) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A name that looks like the fields that follow it.
    ::prctl(PR_SET_NAME, "x) S 1 (y");
    (void)!::write(ready[1], "r", 1);
    ::pause();
    ::_exit(0);
  }
  char c;
  // Blocks until the child has renamed itself, so the first check sees the tricky name rather than
  // the parent's.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  EXPECT_TRUE(listed(child));
  EXPECT_FALSE(listed(child, ::getppid())) << "listed as a child of another process";
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // After waitpid the child's /proc entry is gone, so no stat read finds it.
  EXPECT_FALSE(listed(child));
  ::close(ready[0]);
  ::close(ready[1]);
}

}  // namespace
}  // namespace calvimere::testing
