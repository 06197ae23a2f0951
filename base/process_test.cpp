/*
 * Tests the process runner by starting /bin/sh children and checking what comes back. Most tests
 * build a Command with shell() and compare Run's Result<void>, RunCollected's joined output, or a
 * Start and Wait pair, checking error texts and ExitError fields exactly. Several tests change
 * process-wide state, such as the core limit, a signal's disposition, the signal mask, PATH and
 * the working folder, and put back all but the core limit. The last test runs a copy of this test
 * binary as a child, with an environment flag that makes it delete its own file.
 */
#include "base/process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/oserror.h"
#include "testing/scoped_env.h"
#include "testing/tempdir.h"
#include "testing/thread_limit.h"

namespace calvimere::base {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using calvimere::testing::ScopedEnv;

// The shared temporary folder, with files written into it.
class TempDir : public calvimere::testing::TempDir {
 public:
  TempDir() : calvimere::testing::TempDir("process") {}

  std::string write(const std::string& rel, const std::string& text, fs::perms mode) const {
    const std::string p = *this / rel;
    fs::create_directories(fs::path(p).parent_path());
    std::ofstream(p) << text;
    fs::permissions(p, mode);
    return p;
  }
};

Command shell(const std::string& script) { return Command{.path = "/bin/sh", .args = {"sh", "-c", script}}; }

// Exits give their status with signal 0. A shell that kills itself ($$) gives status -1 and the
// signal number, and the text names the signal. `exit 0` is success with no error at all.
TEST(ProcessTest, ExitStatusAndSignals) {
  // No core files: the texts below are those of children that leave none.
  const rlimit noCore{0, 0};
  // The limit is inherited by every child started later in this test process.
  ASSERT_EQ(::setrlimit(RLIMIT_CORE, &noCore), 0);
  struct Case {
    std::string script;
    std::string text;
    int status;
    int signal;
  };
  // Each `kill ... $$` targets the shell itself, so the child ends by the signal instead of
  // reaching an exit.
  const Case cases[] = {
      {"exit 3", "exit status 3", 3, 0},
      {"exit 126", "exit status 126", 126, 0},
      {"exit 255", "exit status 255", 255, 0},
      {"kill -9 $$", "signal: killed", -1, SIGKILL},
      {"kill -TERM $$", "signal: terminated", -1, SIGTERM},
      {"kill -INT $$", "signal: interrupt", -1, SIGINT},
      {"kill -HUP $$", "signal: hangup", -1, SIGHUP},
      {"kill -ABRT $$", "signal: aborted", -1, SIGABRT},
      {"kill -SEGV $$", "signal: segmentation fault", -1, SIGSEGV},
      {"kill -USR1 $$", "signal: user defined signal 1", -1, SIGUSR1},
      {"kill -PIPE $$", "signal: broken pipe", -1, SIGPIPE},
  };
  for (const auto& c : cases) {
    const Result<void> r = base::Run(shell(c.script));
    ASSERT_FALSE(r) << c.script;
    EXPECT_EQ(r.error().text(), c.text);
    const auto* x = r.error().As<ExitError>();
    ASSERT_NE(x, nullptr) << c.script;
    EXPECT_EQ(x->status, c.status) << c.script;
    EXPECT_EQ(x->signal, c.signal) << c.script;
  }
  EXPECT_TRUE(base::Run(shell("exit 0")));
}

// This thread ignores SIGPIPE and blocks SIGTERM. If the child inherited either, the shell would
// survive its own kill, reach `exit 0`, and Run would report success.
TEST(ProcessTest, ChildGetsDefaultSignalsEvenWhenWeIgnoreOrBlockThem) {
  struct sigaction ignore {};
  struct sigaction old {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old), 0);
  sigset_t block;
  sigset_t oldMask;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &oldMask), 0);

  const Result<void> pipe = base::Run(shell("kill -PIPE $$; exit 0"));
  const Result<void> term = base::Run(shell("kill -TERM $$; exit 0"));

  ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  ::sigaction(SIGPIPE, &old, nullptr);
  // The checks come after the old mask and action are restored, so a failing ASSERT cannot leave
  // the process with SIGPIPE ignored or SIGTERM blocked.
  ASSERT_FALSE(pipe);
  EXPECT_EQ(pipe.error().text(), "signal: broken pipe");
  ASSERT_FALSE(term);
  EXPECT_EQ(term.error().text(), "signal: terminated");
}

TEST(ProcessTest, CollectsBothStreamsInTheOrderWritten) {
  // Both streams share one pipe, so the bytes keep their write order. `read x` hits end of file on
  // /dev/null and leaves x empty, which prints "[]" right after the unterminated "d".
  const Collected out = RunCollected(shell("echo a; echo b >&2; echo c; printf d >&2; read x; echo \"[$x]\""));
  EXPECT_TRUE(out.result) << out.result.error().text();
  EXPECT_EQ(out.output, "a\nb\nc\nd[]\n");  // stdin is /dev/null

  // A failed run still returns what the child wrote before it exited.
  const Collected failed = RunCollected(shell("echo oops >&2; exit 4"));
  EXPECT_EQ(failed.output, "oops\n");
  ASSERT_FALSE(failed.result);
  EXPECT_EQ(failed.result.error().text(), "exit status 4");

  // More than a pipe holds, from two writers at once.
  const Collected big = RunCollected(shell("head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2"));
  EXPECT_TRUE(big.result);
  // 300000 bytes from each command, 600000 in all. The size shows that nothing was dropped.
  EXPECT_EQ(big.output.size(), 600000u);
}

TEST(ProcessTest, StandardStreamsOnDevNullUnlessInherited) {
  // Fails with status 1 unless descriptors 0, 1 and 2 of the shell all link to /dev/null.
  const std::string check =
      "for n in 0 1 2; do [ \"$(readlink /proc/$$/fd/$n)\" = /dev/null ] || exit 1; done; exit 0";
  EXPECT_TRUE(base::Run(shell(check)));
  // The echo is sent to /dev/null itself, so with inherited streams the test prints nothing and
  // only success is checked.
  Command c = shell("echo visible >/dev/null; exit 0");
  c.inheritStdio = true;
  EXPECT_TRUE(base::Run(c));
}

TEST(ProcessTest, OnlyTheStandardStreamsReachTheChild) {
  // A descriptor opened without close-on-exec, as a careless library would.
  const int leaky = ::open("/dev/null", O_RDONLY);
  // Descriptors 0 to 2 are already taken, so the leak is number 3 or higher.
  ASSERT_GE(leaky, 3);
  const Collected out = RunCollected(shell("ls /proc/$$/fd"));
  ::close(leaky);
  EXPECT_TRUE(out.result);
  // Exactly 0, 1 and 2 must be listed. A descriptor opened without close-on-exec must not reach
  // the child either.
  EXPECT_EQ(out.output, "0\n1\n2\n");
}

TEST(ProcessTest, EnvironmentArgumentsAndFolder) {
  TempDir tmp;
  // `env` replaces the whole environment. A keeps its inner space, HOME is unset and prints empty,
  // $0 is the pushed "zero", and pwd prints the folder. The folder is compared in canonical form
  // because the temporary path may contain links.
  Command c = shell("printf '%s|%s|%s|' \"$A\" \"$HOME\" \"$0\"; pwd");
  c.args.push_back("zero");
  c.env = std::vector<std::string>{"A=1 2"};
  c.dir = tmp.path();
  const Collected out = RunCollected(c);
  EXPECT_TRUE(out.result);
  EXPECT_EQ(out.output, "1 2||zero|" + fs::canonical(tmp.path()).string() + "\n");

  ScopedEnv inherited("CALVIMERE_TEST_VALUE", "inherited");
  // With `env` left empty, the child inherits the value set here.
  EXPECT_EQ(RunCollected(shell("echo $CALVIMERE_TEST_VALUE")).output, "inherited\n");
}

// Missing path gives ENOENT. A file without an execute bit and a folder both give EACCES. None is
// an ExitError, since no child ran, and Start reports the same text as RunCollected.
TEST(ProcessTest, StartFailures) {
  TempDir tmp;
  const std::string plain = tmp.write("plain", "echo hi\n", fs::perms::owner_read | fs::perms::owner_write);
  struct Case {
    std::string path;
    std::string text;
    int errnum;
  };
  const Case cases[] = {
      {"/nonexistent/calvimere-prog", "fork/exec /nonexistent/calvimere-prog: no such file or directory", ENOENT},
      {plain, "fork/exec " + plain + ": permission denied", EACCES},
      {tmp.path(), "fork/exec " + tmp.path() + ": permission denied", EACCES},
  };
  for (const auto& c : cases) {
    const Collected out = RunCollected(Command{.path = c.path, .args = {"x"}});
    ASSERT_FALSE(out.result);
    EXPECT_EQ(out.result.error().text(), c.text);
    EXPECT_TRUE(HasErrno(out.result.error(), c.errnum));
    EXPECT_EQ(out.result.error().As<ExitError>(), nullptr);
    auto started = Start(Command{.path = c.path});
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().text(), c.text);
  }
}

TEST(ProcessTest, StartThenWait) {
  auto pid = Start(shell("exit 7"));
  ASSERT_TRUE(pid) << pid.error().text();
  const Result<void> r = Wait(*pid);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "exit status 7");
  // The first Wait already reaped the child, so the second fails with the ECHILD text.
  const Result<void> again = Wait(*pid);  // already reaped
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "wait: no child processes");
}

TEST(ProcessTest, DetachedChildIsReaped) {
  auto pid = Start(shell("exit 0"));
  ASSERT_TRUE(pid);
  DetachReaper(*pid);
  // Once reaped, the process id no longer names a child of ours.
  for (int k = 0; k < 200 && ::kill(*pid, 0) == 0; ++k) ::usleep(10000);
  EXPECT_NE(::kill(*pid, 0), 0);
}

TEST(ProcessTest, NoThreadForTheReaperIsNoCrash) {
  if (!::calvimere::testing::ThreadLimitAvailable()) GTEST_SKIP() << "needs root to limit threads";
  // The one process to spare goes to the child, so no thread is left for its reaper.
  EXPECT_EQ(::calvimere::testing::WithThreadLimit(1, [] {
              // Returning 1 separates a failed Start from the case under test: DetachReaper must
              // return, and not crash, when no thread can be made.
              auto pid = Start(shell("exit 0"));
              if (!pid) return 1;
              DetachReaper(*pid);
              return 0;
            }),
            0);
}

TEST(ProcessConcurrencyTest, ParallelRunsKeepTheirOwnOutputAndDoNotWaitForEachOther) {
  // A slow child started first must not hold the pipes of the quick ones started beside it.
  std::thread slow([] { EXPECT_EQ(RunCollected(shell("sleep 2; echo slow")).output, "slow\n"); });
  ::usleep(100000);
  // The slow child runs for at least 2 s. All 40 quick runs (8 threads of 5) must finish within
  // 1800 ms, which they cannot do if any of them waits for the slow one.
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &wrong] {
      for (int k = 0; k < 5; ++k) {
        const std::string label = std::to_string(t) + "-" + std::to_string(k);
        // Each label goes once to stdout and once to stderr, so label "3-4" must come back as
        // exactly "3-43-4", with nothing from any other run.
        Command c = shell("printf '%s' \"$0\"; printf '%s' \"$0\" >&2");
        c.args.push_back(label);
        const Collected out = RunCollected(c);
        if (!out.result || out.output != label + label) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  const auto quick = std::chrono::steady_clock::now() - start;
  slow.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_LT(quick, std::chrono::milliseconds(1800));
}

TEST(LookPathTest, SearchesAbsoluteEntriesForExecutableFiles) {
  TempDir tmp;
  const auto exec = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec;
  const auto noExec = fs::perms::owner_read | fs::perms::owner_write;
  // Only relative entries (empty, ".", "cwd") reach cwd/tool. In the absolute entries, a has no
  // execute bit, b is a folder, c is the first match and d comes too late.
  tmp.write("cwd/tool", "#!/bin/sh\n", exec);                 // reachable only through relative entries
  tmp.write("a/tool", "#!/bin/sh\n", noExec);                 // no execute bit
  fs::create_directories(tmp.path() + "/b/tool");             // a folder
  const std::string found = tmp.write("c/tool", "#!/bin/sh\n", exec);
  tmp.write("d/tool", "#!/bin/sh\n", exec);                   // later entry loses
  tmp.write("c/other", "", fs::perms::owner_exec);            // execute bit alone is enough
  ScopedEnv keepPath("PATH", "");  // puts the real PATH back at the end
  const fs::path oldCwd = fs::current_path();
  // Moving into tmp/cwd means relative entries would find cwd/tool if they were searched.
  fs::current_path(tmp.path() + "/cwd");

  struct Case {
    std::string path;
    std::string name;
    std::optional<std::string> want;  // none: not found
  };
  const std::string t = tmp.path();
  // ":.::cwd" holds only relative entries, so nothing is found. "//c/" shows the returned path is
  // cleaned. An empty PATH or an empty name is never found.
  const Case cases[] = {
      {":.:cwd:" + t + "/a:" + t + "/b:" + t + "/c:" + t + "/d", "tool", found},
      {t + "//c/", "tool", found},  // the result is cleaned
      {":.::cwd", "tool", std::nullopt},
      {"", "tool", std::nullopt},
      {t + "/a:" + t + "/b", "tool", std::nullopt},
      {t + "/c", "other", t + "/c/other"},
      {t + "/c", "", std::nullopt},
      {t + "/c", "missing", std::nullopt},
  };
  for (const auto& c : cases) {
    ScopedEnv env("PATH", c.path);
    const auto r = LookPath(c.name);
    if (c.want) {
      ASSERT_TRUE(r) << c.path << ": " << r.error().text();
      EXPECT_EQ(*r, *c.want);
    } else {
      ASSERT_FALSE(r) << c.path << " found " << *r;
      EXPECT_EQ(r.error().text(), "exec: \"" + c.name + "\": executable file not found in $PATH");
    }
  }
  ::unsetenv("PATH");
  // With PATH unset, even sh is not found, so no default list of folders is searched.
  EXPECT_FALSE(LookPath("sh"));
  fs::current_path(oldCwd);
}

TEST(LookPathTest, NamesWithASlashAreCheckedThemselves) {
  TempDir tmp;
  const std::string plain = tmp.write("plain", "", fs::perms::owner_read);
  // PATH is empty, so any success here comes from checking the named file itself.
  ScopedEnv env("PATH", "");
  ASSERT_TRUE(LookPath("/bin/sh"));
  EXPECT_EQ(*LookPath("/bin/sh"), "/bin/sh");
  auto denied = LookPath(plain);
  ASSERT_FALSE(denied);
  // A file lacking execute permission gives a bare "permission denied". A missing file adds the
  // failed stat and keeps ENOENT.
  EXPECT_EQ(denied.error().text(), "exec: \"" + plain + "\": permission denied");
  auto missing = LookPath(tmp.path() + "/none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(),
            "exec: \"" + tmp.path() + "/none\": stat " + tmp.path() + "/none: no such file or directory");
  EXPECT_TRUE(HasErrno(missing.error(), ENOENT));
}

TEST(ExecutablePathTest, NamesTheRunningFileEvenWhenDeleted) {
  // The child branch: a copy of this binary started by the parent below with the flag set. It
  // deletes its own file and prints both paths for the parent to check.
  if (std::getenv("CALVIMERE_TEST_DELETE_SELF") != nullptr) {
    // The copy started below: delete our own file, then ask again.
    auto before = ExecutablePath();
    ASSERT_TRUE(before);
    ASSERT_EQ(::unlink(before->c_str()), 0);
    auto after = ExecutablePath();
    ASSERT_TRUE(after);
    std::printf("\nexe=%s|%s\n", before->c_str(), after->c_str());
    return;
  }
  auto self = ExecutablePath();
  ASSERT_TRUE(self);
  // equivalent compares the file itself, not the path text.
  EXPECT_TRUE(fs::equivalent(*self, "/proc/self/exe"));

  TempDir tmp;
  const std::string copy = tmp.path() + "/copy of tests";
  fs::copy_file(*self, copy);
  Command c{.path = copy,
            .args = {copy, "--gtest_filter=ExecutablePathTest.NamesTheRunningFileEvenWhenDeleted"}};
  // `env` replaces the environment, so the flag is put first and followed by everything this
  // process has.
  std::vector<std::string> env{"CALVIMERE_TEST_DELETE_SELF=1"};
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  c.env = env;
  const Collected out = RunCollected(c);
  EXPECT_TRUE(out.result) << out.output;
  // Both halves equal the copy's path, which contains spaces. So the " (deleted)" suffix is
  // stripped after the unlink, and the file is gone afterwards.
  EXPECT_THAT(out.output, HasSubstr("\nexe=" + copy + "|" + copy + "\n"));
  EXPECT_FALSE(fs::exists(copy));
}

}  // namespace
}  // namespace calvimere::base
