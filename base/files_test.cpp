/*
 * Each test gets a fresh folder from mkdtemp, removed after it. Expected error texts are built
 * from that folder's path, since the helpers name the path in each failure. Modes are checked with
 * the umask set around the call, so the runner's own umask cannot change them. ReadFile's refusal
 * cases each run through RunInCopy, so one that blocks fails alone.
 */
#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "testing/copy.h"

namespace calvimere::base {
namespace {

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/calvimere-files-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  // The result is ignored, so a failed removal never fails a test; the quotes keep the path one
  // shell word.
  void TearDown() override { (void)std::system(("rm -rf '" + dir + "'").c_str()); }
  std::string dir;
};

TEST_F(FilesTest, MakeDirsCreatesMissingParentsWithTheModeAndAcceptsAnExistingFolder) {
  const std::string deep = dir + "/a/b/c";
  // With umask 0 the mode seen below is exactly the 0700 passed in; the old umask comes back at
  // once.
  const mode_t old = ::umask(0);
  auto made = MakeDirs(deep, 0700);
  ::umask(old);
  ASSERT_TRUE(made.ok()) << made.error().text();
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(MakeDirs(deep).ok());
  // A trailing slash still stats as the same folder and returns at the first check.
  EXPECT_TRUE(MakeDirs(deep + "/").ok());
}

TEST_F(FilesTest, AFileInTheWayIsNotADirectory) {
  std::ofstream(dir + "/f") << "x";
  auto direct = MakeDirs(dir + "/f");
  ASSERT_FALSE(direct.ok());
  EXPECT_EQ(direct.error().text(), "mkdir " + dir + "/f: not a directory");
  // The text names f, not f/g: stat of f/g fails (ENOTDIR), so MakeDirs recurses to the parent,
  // finds the file there and returns that error.
  auto below = MakeDirs(dir + "/f/g");
  ASSERT_FALSE(below.ok());
  EXPECT_EQ(below.error().text(), "mkdir " + dir + "/f: not a directory");
}

TEST_F(FilesTest, ReadFileGivesTheBytesOrTheOpenError) {
  const std::string bytes("a\0b\xff", 4);
  std::ofstream(dir + "/f", std::ios::binary) << bytes;
  auto got = ReadFile(dir + "/f");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, bytes);
  auto missing = ReadFile(dir + "/none");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "open " + dir + "/none: no such file or directory");
}

TEST_F(FilesTest, ReadFileRefusesWhatIsNotARegularFileWithoutWaiting) {
  // fifo has no writer, so a blocking open would wait. fed gets a writer below, so a blocking read
  // would wait instead.
  ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((dir + "/fed").c_str(), 0600), 0);
  // A writer that never writes: a blocking read would wait for it for ever.
  const int writer = ::open((dir + "/fed").c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::mkdir((dir + "/folder").c_str(), 0700), 0);
  std::ofstream(dir + "/real") << "text";
  ASSERT_EQ(::symlink((dir + "/real").c_str(), (dir + "/link").c_str()), 0);
  struct Case {
    std::string path;
    std::string want;  // the error text, or "=" and the content
  };
  const Case cases[] = {
      {dir + "/fifo", "read " + dir + "/fifo: not a regular file"},
      {dir + "/fed", "read " + dir + "/fed: not a regular file"},
      {"/dev/null", "read /dev/null: not a regular file"},
      {dir + "/folder", "read " + dir + "/folder: not a regular file"},
      {dir + "/link", "=text"},
  };
  for (const Case& c : cases) {
    // In a child, so that a read that waits fails the case instead of holding up the run; the child's folder goes
    // with its fixture.
    const int status = testing::RunInCopy(
        [&] {
          auto got = ReadFile(c.path);
          // Content is prefixed with '=' so one string comparison checks both the success row and
          // the error rows.
          const std::string seen = got ? "=" + *got : got.error().text();
          return seen == c.want ? 0 : 1;
        },
        {.bound = 10, .unwind = true});
    EXPECT_EQ(status, 0) << c.path << ": status " << status;
  }
  ::close(writer);
}

TEST_F(FilesTest, WriteFileReplacesTheContentOrNamesTheOpenError) {
  const std::string path = dir + "/f";
  // umask 022 leaves 0640 unchanged, so the mode checked below is exactly the one given.
  const mode_t old = ::umask(022);
  ASSERT_TRUE(WriteFile(path, "a longer first text", 0640));
  // O_TRUNC cuts the longer first text away; the mode argument only applies when open creates the
  // file.
  ASSERT_TRUE(WriteFile(path, "short"));
  ::umask(old);
  EXPECT_EQ(*ReadFile(path), "short");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u) << "a new file gets the mode; an existing one keeps its own";

  // WriteFile makes no folders, so a missing parent fails at open with ENOENT.
  auto r = WriteFile(dir + "/missing/f", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "open " + dir + "/missing/f: no such file or directory");
}

TEST_F(FilesTest, WriteAllWritesEveryByteOrNamesThePath) {
  // More than a pipe holds, read on the other side, so the writes come back short.
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  const std::string big(1 << 20, 'x');
  std::string got;
  std::thread reader([&] {
    char buf[4096];
    for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  });
  EXPECT_TRUE(WriteAll(p[1], big, "pipe"));
  ::close(p[1]);
  reader.join();
  ::close(p[0]);
  EXPECT_EQ(got, big);

  // A descriptor open only for reading makes write fail with EBADF.
  const int readOnly = ::open((dir).c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(readOnly, 0);
  auto r = WriteAll(readOnly, "x", dir);
  ::close(readOnly);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "write " + dir + ": bad file descriptor");
  // Empty data skips the loop, so no write is made and even descriptor -1 succeeds.
  EXPECT_TRUE(WriteAll(-1, "", "nothing"));
}

}  // namespace
}  // namespace calvimere::base
