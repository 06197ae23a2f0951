#include "base/tasks.h"

#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>

#include <gtest/gtest.h>

namespace calvimere::base {
namespace {

using namespace std::chrono_literals;

TEST(TasksConcurrencyTest, StartDoesNotWaitAndWaitJoinsTasksStartedByTasks) {
  Tasks tasks;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> ran{0};
  ASSERT_TRUE(tasks.Start([&] {
    released.wait();
    // A task that starts another while the owner already waits: Wait must see it through.
    EXPECT_TRUE(tasks.Start([&] {
      std::this_thread::sleep_for(20ms);
      ++ran;
    }));
    ++ran;
  }));
  EXPECT_EQ(ran.load(), 0) << "Start returned before the task could run";
  std::thread releaser([&] {
    std::this_thread::sleep_for(20ms);
    release.set_value();
  });
  tasks.Wait();
  EXPECT_EQ(ran.load(), 2);
  releaser.join();
}

TEST(TasksTest, NoThreadToBeHadIsAnAnswerNotACrash) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Root ignores RLIMIT_NPROC, so leave root first; then no new thread can be made.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    rlimit none{0, 0};
    if (::setrlimit(RLIMIT_NPROC, &none) != 0) ::_exit(4);
    Tasks tasks;
    bool ran = false;
    const bool started = tasks.Start([&] { ran = true; });
    tasks.Wait();
    ::_exit(!started && !ran ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace calvimere::base
