#include "testing/thread_limit.h"

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace calvimere::testing {
namespace {

// Threads that idle until the end of the scope, as the threads of a test's fixture do.
class Idle {
 public:
  explicit Idle(int n) {
    const std::shared_future<void> wait = end_.get_future().share();
    for (int i = 0; i < n; ++i) threads_.emplace_back([wait] { wait.wait(); });
  }
  ~Idle() {
    end_.set_value();
    for (std::thread& t : threads_) t.join();
  }
  Idle(const Idle&) = delete;
  Idle& operator=(const Idle&) = delete;

 private:
  std::promise<void> end_;
  std::vector<std::thread> threads_;
};

// How many threads the body could start at once (at most 8).
int threadsThatStart() {
  std::promise<void> end;
  const std::shared_future<void> wait = end.get_future().share();
  std::vector<std::thread> started;
  for (int i = 0; i < 8; ++i) {
    try {
      started.emplace_back([wait] { wait.wait(); });
    } catch (const std::system_error&) {
      break;
    }
  }
  end.set_value();
  for (std::thread& t : started) t.join();
  return static_cast<int>(started.size());
}

TEST(ThreadLimitTest, EachCallRunsItsOwnBodyUnderItsOwnLimit) {
  if (!ThreadLimitAvailable()) GTEST_SKIP() << "needs root to limit threads";
  // Threads the test made before are not counted against the body's limit.
  const Idle fixture(3);
  struct Case {
    int threads;
    std::function<int()> body;
    int want;
  };
  const Case cases[] = {
      {0, threadsThatStart, 0},
      {2, threadsThatStart, 2},
      {1, [] { return 7; }, 7},
      {1, []() -> int { throw std::runtime_error("escapes"); }, 128 + SIGABRT},
      {5, threadsThatStart, 5},
  };
  int call = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(WithThreadLimit(c.threads, c.body), c.want) << "call " << call;
    ++call;
  }
  EXPECT_EQ(threadsThatStart(), 8) << "the limit reached the test itself";
}

// A lock that another thread holds whenever this process forks, and lets go once the fork is done.
struct HeldAtFork {
  // Never destroyed: its thread waits on it to the end of the process.
  static HeldAtFork& Get() {
    static HeldAtFork* held = new HeldAtFork;
    return *held;
  }
  std::timed_mutex lock;  // what the body needs

 private:
  HeldAtFork() {
    holder_ = std::thread([this] {
      std::unique_lock<std::mutex> l(m_);
      while (true) {
        cv_.wait(l, [this] { return state_ == take; });
        lock.lock();
        state_ = held;
        cv_.notify_all();
        cv_.wait(l, [this] { return state_ == release; });
        lock.unlock();
        state_ = idle;
      }
    });
    holder_.detach();
    ::pthread_atfork([] { Get().beforeFork(); }, [] { Get().afterFork(); }, nullptr);
  }
  void beforeFork() {
    std::unique_lock<std::mutex> l(m_);
    state_ = take;
    cv_.notify_all();
    cv_.wait(l, [this] { return state_ == held; });
  }
  void afterFork() {
    std::lock_guard<std::mutex> l(m_);
    state_ = release;
    cv_.notify_all();
  }

  enum { idle, take, held, release } state_ = idle;
  std::mutex m_;
  std::condition_variable cv_;
  std::thread holder_;
};

TEST(ThreadLimitTest, ALockHeldByAnotherThreadAtTheForkDoesNotStopTheBody) {
  if (!ThreadLimitAvailable()) GTEST_SKIP() << "needs root to limit threads";
  HeldAtFork& held = HeldAtFork::Get();
  const int status = WithThreadLimit(1, [&] {
    if (!held.lock.try_lock_for(std::chrono::seconds(5))) return 1;
    held.lock.unlock();
    return 0;
  });
  EXPECT_EQ(status, 0) << "the body waited for a lock that only the forked-from process held";
}

}  // namespace
}  // namespace calvimere::testing
