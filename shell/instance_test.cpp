#include "shell/instance.h"

#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

namespace calvimere::shell {
namespace {

using namespace std::chrono_literals;

std::string uniqueID(const char* what) { return std::string("calvimere-lock-test-") + what + "-" + std::to_string(::getpid()); }

struct Received {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<SecondStart> starts;
  std::function<void(const SecondStart&)> Callback() {
    return [this](const SecondStart& s) {
      std::lock_guard lock(mu);
      starts.push_back(s);
      cv.notify_all();
    };
  }
  bool WaitFor(std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 5s, [&] { return starts.size() >= n; });
  }
};

TEST(InstanceLockTest, SecondStartHandsOverUntilTheHolderLetsGo) {
  Received got;
  std::string id = uniqueID("handover");
  auto first = AcquireInstanceLock(id, {}, got.Callback());
  ASSERT_TRUE(first.ok()) << first.error().text();
  ASSERT_TRUE(first->lock);
  EXPECT_FALSE(first->handedOver);

  SecondStart second{{"--autostart", "a\nb", ""}, "/some/where"};
  auto again = AcquireInstanceLock(id, second, nullptr);
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_TRUE(again->handedOver);
  EXPECT_FALSE(again->lock);
  ASSERT_TRUE(got.WaitFor(1));
  EXPECT_EQ(got.starts[0].args, second.args);
  EXPECT_EQ(got.starts[0].workingDirectory, "/some/where");

  // Another identifier is another lock.
  auto other = AcquireInstanceLock(uniqueID("other"), {}, nullptr);
  ASSERT_TRUE(other.ok());
  EXPECT_TRUE(other->lock);

  first->lock.reset();
  auto after = AcquireInstanceLock(id, {}, nullptr);
  ASSERT_TRUE(after.ok()) << after.error().text();
  EXPECT_TRUE(after->lock) << "a released lock can be taken again";
}

TEST(InstanceLockTest, RefusesUnusableIdentifiers) {
  for (const std::string& id : {std::string(), std::string(120, 'x')}) {
    auto r = AcquireInstanceLock(id, {}, nullptr);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "single-instance identifier must be 1 to 90 bytes long");
  }
}

TEST(InstanceLockTest, CurrentStartIsOurCommandLine) {
  SecondStart s = CurrentStart();
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(s.workingDirectory, cwd);
  for (const auto& a : s.args) EXPECT_EQ(a.find('\0'), std::string::npos);
}

}  // namespace
}  // namespace calvimere::shell
