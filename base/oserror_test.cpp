/*
 * Tests the operating-system error helpers by the exact texts they produce and by the details and
 * marks they carry. The cases cover ErrnoText's reasons, PathError and SyscallError keeping the
 * errno findable through HasErrno even under Error::Wrap, texts from real failing mkdir calls, and
 * TimeoutError's forms, which are marked timedOut.
 */
#include "base/oserror.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>

namespace calvimere::base {
namespace {

TEST(OsErrorTest, ReasonsAreLowerCase) {
  struct Case {
    int errnum;
    std::string_view want;
  };
  // Besides common reasons, 0 is checked, as are numbers with no C library text; these fall back
  // to "errno N", including negative ones.
  const Case cases[] = {
      {ENOENT, "no such file or directory"},
      {EACCES, "permission denied"},
      {EPERM, "operation not permitted"},
      {EADDRINUSE, "address already in use"},
      {ECONNREFUSED, "connection refused"},
      {ENOTDIR, "not a directory"},
      {EEXIST, "file exists"},
      {EIO, "input/output error"},
      {ETIMEDOUT, "connection timed out"},
      {EAGAIN, "resource temporarily unavailable"},
      {EPIPE, "broken pipe"},
      {ENOEXEC, "exec format error"},
      {0, "success"},
      {99999, "errno 99999"},
      {-1, "errno -1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ErrnoText(c.errnum), c.want) << c.errnum;
  }
}

TEST(OsErrorTest, PathAndSyscallErrorsCarryTheErrno) {
  const Error p = PathError("chown", "/run/calvimere-vpn.sock", EPERM);
  EXPECT_EQ(p.text(), "chown /run/calvimere-vpn.sock: operation not permitted");
  const auto* detail = p.As<SystemError>();
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->errnum, EPERM);

  const Error s = SyscallError("socket", EACCES);
  EXPECT_EQ(s.text(), "socket: permission denied");
  // HasErrno matches the exact number, so a different errno on the same error is not found.
  EXPECT_TRUE(HasErrno(s, EACCES));
  EXPECT_FALSE(HasErrno(s, EPERM));

  // Found under wrappers.
  const Error inner = PathError("mkdir", "/x", ENOTDIR);
  // Two wrappers stack their prefixes in front of the inner text, and the SystemError detail stays
  // reachable below them.
  const Error chain = Error::Wrap("install: ", Error::Wrap("step: ", inner));
  EXPECT_EQ(chain.text(), "install: step: mkdir /x: not a directory");
  EXPECT_TRUE(HasErrno(chain, ENOTDIR));
  EXPECT_FALSE(HasErrno(Error::New("mkdir /x: not a directory"), ENOTDIR));  // a text alone is not enough
}

TEST(OsErrorTest, RealFailureTexts) {
  errno = 0;
  // /proc/self exists but has no "no" entry, so mkdir fails with ENOENT.
  ASSERT_NE(::mkdir("/proc/self/no/such", 0755), 0);
  EXPECT_EQ(PathError("mkdir", "/proc/self/no/such", errno).text(), "mkdir /proc/self/no/such: no such file or directory");
  // /etc/passwd is a file, so using it as a folder gives ENOTDIR.
  ASSERT_NE(::mkdir("/etc/passwd/x", 0755), 0);
  EXPECT_EQ(PathError("mkdir", "/etc/passwd/x", errno).text(), "mkdir /etc/passwd/x: not a directory");
}

TEST(OsErrorTest, TimeoutsAreMarked) {
  struct Case {
    std::string_view op;
    std::string_view path;
    std::string_view want;
  };
  const Case cases[] = {
      {"read", "/run/calvimere-vpn.sock", "read /run/calvimere-vpn.sock: i/o timeout"},
      {"dial", "", "dial: i/o timeout"},
      {"", "/x", "/x: i/o timeout"},
      {"", "", "i/o timeout"},
  };
  for (const auto& c : cases) {
    const Error e = TimeoutError(c.op, c.path);
    EXPECT_EQ(e.text(), c.want);
    EXPECT_TRUE(e.Has(timedOut));
    // The mark survives wrapping.
    EXPECT_TRUE(Error::Wrap("helper: ", e).Has(timedOut));
  }
  // ETIMEDOUT from the system is a SystemError, not a timedOut mark; only TimeoutError sets the
  // mark.
  EXPECT_FALSE(PathError("read", "/x", ETIMEDOUT).Has(timedOut));
}

}  // namespace
}  // namespace calvimere::base
