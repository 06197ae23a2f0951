#include "core/testsupport/syscall_fault_test.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <vector>

#include <gtest/gtest.h>

namespace calvimere::core::test {
namespace {

// Each try's answer decides what the caller hears: clean failures counted, the first loss named, and each try that
// ends its child reported (and the next child going on past it).
TEST(EachAllocationInChildTest, TriesAreCountedLostOrEnded) {
  struct Case {
    const char* name;
    std::vector<int> answers;  // per try: 0, 1, 2 (lost) or -1 (the child ends)
    long failed;
    long lostAt;
    std::vector<long> endedAt;
  };
  const Case cases[] = {
      {"all fine", {0, 0, 0}, 0, -1, {}},
      {"clean failures", {1, 0, 1, 1}, 3, -1, {}},
      {"a loss stops the tries", {1, 0, 2, 1}, 1, 2, {}},
      {"ended children", {-1, 1, -1, 0, 1}, 2, -1, {0, 2}},
  };
  for (const Case& c : cases) {
    std::vector<long> reported;
    const AllocationTries got = eachAllocationInChild(
        static_cast<long>(c.answers.size()),
        [&](long i) {
          const int a = c.answers[static_cast<std::size_t>(i)];
          if (a < 0) std::terminate();  // as a refusal inside a noexcept destructor does
          return a;
        },
        [&](long i) { reported.push_back(i); });
    EXPECT_EQ(got.failed, c.failed) << c.name;
    EXPECT_EQ(got.lostAt, c.lostAt) << c.name;
    EXPECT_EQ(got.endedAt, c.endedAt) << c.name;
    EXPECT_EQ(reported, c.endedAt) << c.name;
  }
}

// The child's calls fail as asked, the test's own do not, a child that ends by a signal reads as such, and an
// unprivileged child lacks root's rights.
TEST(InChildTest, FailuresAndRightsStayInTheChild) {
  EXPECT_EQ(inChild([] {
              if (!failCalls(failing::openForReading, EMFILE)) return 10;
              const int fd = ::open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
              return fd < 0 && errno == EMFILE ? 0 : 1;
            }),
            0);
  // A child that a signal ends is no success.
  EXPECT_EQ(inChild([]() -> int { std::abort(); }), 101);
  const int fd = ::open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  if (fd >= 0) ::close(fd);
  if (::geteuid() == 0) {
    EXPECT_EQ(inChild([] { return ::geteuid() == 65534 ? 0 : 1; }, true), 0);
    EXPECT_EQ(inChild([] { return ::geteuid() == 0 ? 0 : 1; }), 0);
  }
}

}  // namespace
}  // namespace calvimere::core::test
