#include "base/tasks.h"

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>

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

// Work whose copy allocates, handed over as it is (no std::function built by the caller): the copy each start keeps
// is part of the start, and a refusal there is a start that answers false too.
struct heavyWork {
  std::shared_ptr<std::promise<void>> ran;
  std::string weight = std::string(100, 'w');  // copied on the heap
  void operator()() const { ran->set_value(); }
};

// Each allocation that starting a thread makes, refused in turn: the start answers false and runs nothing, or answers
// true and runs the work; the program goes on either way.
TEST(TasksTest, NoMemoryToBeHadIsAnAnswerNotACrash) {
  if (!testing::AllocationFaultsAvailable()) GTEST_SKIP() << "no allocation can be refused in this build";
  struct way {
    const char* name;
    std::function<bool(const heavyWork&)> start;
  };
  Tasks tasks;
  const way ways[] = {
      {"Tasks::Start", [&](const heavyWork& w) { return tasks.Start(w); }},
      {"StartDetached", [](const heavyWork& w) { return StartDetached(w); }},
      {"StartThread", [](const heavyWork& w) {
         auto t = StartThread(w);
         if (t) t->join();
         return t.has_value();
       }},
  };
  for (const way& w : ways) {
    const heavyWork first{std::make_shared<std::promise<void>>()};
    const long n = testing::CountAllocations([&] { EXPECT_TRUE(w.start(first)) << w.name; });
    first.ran->get_future().wait();
    ASSERT_GT(n, 0) << w.name;
    int refused = 0;
    for (long i = 0; i < n; ++i) {
      const heavyWork work{std::make_shared<std::promise<void>>()};
      std::future<void> done = work.ran->get_future();
      bool started = false;
      {
        testing::FailAllocation fail(i);
        started = w.start(work);
        if (!started) ++refused;
      }
      if (started) {
        EXPECT_EQ(done.wait_for(10s), std::future_status::ready) << w.name << " at allocation " << i;
      } else {
        EXPECT_EQ(work.ran.use_count(), 1) << w.name << ": a refused start keeps the work at allocation " << i;
      }
    }
    EXPECT_GT(refused, 0) << w.name;
    tasks.Wait();
  }
}

}  // namespace
}  // namespace calvimere::base
