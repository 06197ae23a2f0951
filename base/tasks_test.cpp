#include "base/tasks.h"

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>

#include <gtest/gtest.h>

#include "testing/alloc_fault.h"
#include "testing/copy.h"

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
  // Root ignores the limit, so the body leaves root first; then no new thread can be made.
  const int status = testing::RunInCopy(
      [] {
        Tasks tasks;
        bool ran = false;
        const bool started = tasks.Start([&] { ran = true; });
        tasks.Wait();
        return !started && !ran ? 0 : 1;
      },
      {.processes = 0, .nobody = true});
  EXPECT_EQ(status, 0);
}

// Each allocation that starting a thread makes, refused in turn: the start answers false and runs nothing, or answers
// true and runs the work; the program goes on either way.
TEST(TasksTest, NoMemoryToBeHadIsAnAnswerNotACrash) {
  if (!testing::AllocationFaultsAvailable()) GTEST_SKIP() << "no allocation can be refused in this build";
  struct way {
    const char* name;
    std::function<bool(std::function<void()>)> start;
  };
  Tasks tasks;
  const way ways[] = {
      {"Tasks::Start", [&](std::function<void()> w) { return tasks.Start(std::move(w)); }},
      {"StartDetached", [](std::function<void()> w) { return StartDetached(std::move(w)); }},
      {"StartThread", [](std::function<void()> w) {
         auto t = StartThread(std::move(w));
         if (t) t->join();
         return t.has_value();
       }},
  };
  for (const way& w : ways) {
    std::promise<void> counted;
    std::function<void()> first = [&] { counted.set_value(); };
    const long n = testing::CountAllocations([&] { EXPECT_TRUE(w.start(std::move(first))) << w.name; });
    counted.get_future().wait();
    ASSERT_GT(n, 0) << w.name;
    int refused = 0;
    for (long i = 0; i < n; ++i) {
      auto ran = std::make_shared<std::promise<void>>();
      std::future<void> done = ran->get_future();
      std::function<void()> work = [ran] { ran->set_value(); };
      bool started = false;
      {
        testing::FailAllocation fail(i);
        started = w.start(std::move(work));
        if (!started) ++refused;
      }
      if (started) {
        EXPECT_EQ(done.wait_for(10s), std::future_status::ready) << w.name << " at allocation " << i;
      } else {
        EXPECT_EQ(ran.use_count(), 1) << w.name << ": a refused start keeps the work at allocation " << i;
      }
    }
    EXPECT_GT(refused, 0) << w.name;
    tasks.Wait();
  }
}

}  // namespace
}  // namespace calvimere::base
