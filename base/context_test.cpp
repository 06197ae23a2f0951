/*
 * Checks three behaviours of Context. A parent's 50 ms deadline beats its child's 10 s. Cancel
 * travels down the chain but not up. A Cancel from another thread wakes a blocked Wait.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <thread>

namespace calvimere::base {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, DeadlineEndsTheContextAndTheEarlierDeadlineWins) {
  const Context parent = Context::Background().WithTimeout(50ms);
  const Context child = parent.WithTimeout(10s);
  EXPECT_FALSE(child.Done());
  ASSERT_TRUE(child.Deadline().has_value());
  EXPECT_EQ(*child.Deadline(), *parent.Deadline());
  EXPECT_TRUE(child.WaitFor(5s));
  ASSERT_TRUE(child.Err().has_value());
  EXPECT_EQ(child.Err()->text(), "context deadline exceeded");
  EXPECT_TRUE(child.Err()->Has(deadlineExceeded));
  // Once the deadline has passed, Remaining is clamped to zero rather than going negative.
  EXPECT_EQ(*child.Remaining(), Context::Clock::duration::zero());
}

TEST(ContextTest, CancelReachesChildrenNotParents) {
  const Context root = Context::Background();
  const Context mid = root.WithCancel();
  const Context leaf = mid.WithTimeout(1h);
  mid.Cancel();
  EXPECT_TRUE(leaf.Done());
  EXPECT_EQ(leaf.Err()->text(), "context canceled");
  EXPECT_FALSE(root.Done());
  EXPECT_FALSE(root.Deadline().has_value());
  // A child made after the cancel starts ended.
  EXPECT_TRUE(mid.WithCancel().Done());
}

TEST(ContextConcurrencyTest, CancelFromAnotherThreadWakesAWaiter) {
  const Context ctx = Context::Background().WithCancel();
  std::thread t([ctx] {
    std::this_thread::sleep_for(20ms);
    ctx.Cancel();
  });
  const auto start = Context::Clock::now();
  ctx.Wait();
  t.join();
  EXPECT_TRUE(ctx.Done());
  EXPECT_LT(Context::Clock::now() - start, 5s);
  // On a context that has already ended, WaitFor(0ms) returns true at once.
  EXPECT_FALSE(ctx.WaitFor(0ms) == false);
}

}  // namespace
}  // namespace calvimere::base
