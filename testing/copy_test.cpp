#include "testing/copy.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "testing/tempdir.h"

namespace calvimere::testing {
namespace {

std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Each call runs its own body in a process of its own, whatever the calls before it answered, and its answer (or the
// signal that ended it) comes back.
TEST(CopyTest, EachCallRunsItsOwnBodyElsewhere) {
  bool ranHere = false;
  struct Case {
    std::function<int()> body;
    int want;
  };
  const Case cases[] = {
      {[&] {
         ranHere = true;
         return 0;
       },
       0},
      {[] { return 7; }, 7},
      {[]() -> int { std::abort(); }, 128 + SIGABRT},
      {[]() -> int { ::_exit(9); }, 9},  // a body that ends the copy itself
      {[] { return 3; }, 3},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(RunInCopy(cases[i].body), cases[i].want) << "call " << i;
  }
  EXPECT_FALSE(ranHere);
}

// The test's folders are the copy's: what the body writes is here after the call, the folder stays, and the words
// it set come back even when it ends by a signal.
TEST(CopyTest, FoldersAndWordsAreShared) {
  const TempDir before("copy");
  const std::string file = before / "written";
  std::ofstream(file) << "set up";
  CopyWords words;
  words.word[0] = 5;
  const int call = NextCopyCall();
  const int status = RunCallInCopy(
      call,
      [&](CopyWords& w) {
        if (readAll(file) != "set up") return 1;
        std::ofstream(file) << "by the copy " << w.word[0];
        w.word[1] = w.word[0] + 1;
        ::raise(SIGKILL);
        return 2;
      },
      {}, &words);
  EXPECT_EQ(status, 128 + SIGKILL);
  EXPECT_EQ(readAll(file), "by the copy 5");
  EXPECT_EQ(words.word[1], 6);
  const TempDir after("copy");
  EXPECT_EQ(RunInCopy([&] {
              std::ofstream(after / "second") << "x";
              return 0;
            }),
            0);
  EXPECT_EQ(readAll(after / "second"), "x") << "the second folder of the test is the second folder of the copy";
}

// With `unwind` the copy's test objects are destroyed once the body has answered; without, the copy ends at once.
TEST(CopyTest, UnwindDestroysTheCopysObjects) {
  const TempDir dir("copy");
  struct Mark {
    std::string path;
    ~Mark() { std::ofstream(path) << "destroyed"; }
  };
  for (const bool unwind : {false, true}) {
    const std::string path = dir / (unwind ? "unwound" : "ended");
    const Mark mark{path};  // destroyed in the copy only when it unwinds; here after the check
    EXPECT_EQ(RunInCopy([] { return 4; }, {.unwind = unwind}), 4);
    EXPECT_EQ(readAll(path), unwind ? "destroyed" : "") << "unwind " << unwind;
  }
}

// A copy started without waiting runs beside the test until it is waited for, ended or dropped; asking whether it
// runs leaves its answer to Wait.
TEST(CopyTest, AStartedCopyRunsUntilItIsWaitedForEndedOrDropped) {
  const auto forever = []() -> int {
    for (;;) ::pause();
  };
  pid_t dropped = -1;
  {
    const Copy copy = StartCopy(forever);
    dropped = copy.Pid();
  }
  Copy answering = StartCopy([] { return 5; });
  Copy running = StartCopy(forever);
  ASSERT_GT(dropped, 0);
  ASSERT_GT(answering.Pid(), 0);
  ASSERT_GT(running.Pid(), 0);
  EXPECT_EQ(::waitpid(dropped, nullptr, WNOHANG), -1) << "a copy dropped while it runs is ended and reaped";
  for (int i = 0; i < 1000 && answering.Running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(answering.Running());
  EXPECT_EQ(answering.Wait(), 5);
  EXPECT_EQ(answering.Pid(), -1);
  EXPECT_TRUE(running.Running());
  running.Kill();
  EXPECT_EQ(running.Wait(), 128 + SIGKILL);
  EXPECT_FALSE(running.Running());
}

// A copy does not outlive the thread that started it, as one left by a test program that was ended would.
TEST(CopyTest, ACopyEndsWithTheThreadThatStartedIt) {
  Copy copy;
  std::thread([&] {
    copy = StartCopy(
        []() -> int {
          for (;;) ::pause();
        },
        {.bound = 20});
    // The thread ends once the copy runs the test program, past where it takes the signal.
    for (int i = 0; i < 1000 && copy.Pid() > 0; ++i) {
      if (readAll("/proc/" + std::to_string(copy.Pid()) + "/environ").find("CALVIMERE_TEST_COPY=") !=
          std::string::npos) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }).join();
  ASSERT_GT(copy.Pid(), 0);
  EXPECT_EQ(copy.Wait(), 128 + SIGKILL);
}

TEST(CopyTest, NobodyRunsTheBodyWithoutRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become nobody";
  EXPECT_EQ(RunInCopy([] { return ::geteuid() == 65534 && ::getegid() == 65534 ? 0 : 1; }, {.nobody = true}), 0);
  EXPECT_EQ(::geteuid(), 0u);
}

}  // namespace
}  // namespace calvimere::testing
