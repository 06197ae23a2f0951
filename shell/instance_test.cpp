/*
 * Exercises AcquireInstanceLock end to end over real abstract sockets. A first call takes the
 * lock, a later call with the same identifier hands its arguments to the holder's callback, and
 * destroying the lock frees the name. Peers running as another user are refused in both
 * directions, and missing threads or bad identifiers must produce exact error texts. The tests
 * that switch users or limit threads skip unless run as root.
 */
#include "shell/instance.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "testing/thread_limit.h"

namespace calvimere::shell {
namespace {

using namespace std::chrono_literals;

// Adds the process id so parallel runs never share a lock name, e.g.
// "calvimere-lock-test-handover-1234".
std::string uniqueID(const char* what) { return std::string("calvimere-lock-test-") + what + "-" + std::to_string(::getpid()); }

// Collects the starts handed over, which arrive on the lock's own threads; `mu` guards `starts`,
// and `cv` wakes WaitFor after each append.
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
  // The predicate form also counts starts that arrived before the wait began; the result is false
  // when fewer than `n` came within `limit`.
  bool WaitFor(std::size_t n, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return starts.size() >= n; });
  }
};

TEST(InstanceLockTest, SecondStartHandsOverUntilTheHolderLetsGo) {
  Received got;
  std::string id = uniqueID("handover");
  auto first = AcquireInstanceLock(id, {}, got.Callback());
  ASSERT_TRUE(first.ok()) << first.error().text();
  ASSERT_TRUE(first->lock);
  EXPECT_FALSE(first->handedOver);

  // A newline inside one argument and an empty argument check that the hand-over keeps argument
  // boundaries intact.
  SecondStart second{{"--autostart", "a\nb", ""}, "/some/where"};
  auto again = AcquireInstanceLock(id, second, nullptr);
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_TRUE(again->handedOver);
  EXPECT_FALSE(again->lock);
  // The callback runs on another thread, so the test waits for it before reading `starts`.
  ASSERT_TRUE(got.WaitFor(1));
  EXPECT_EQ(got.starts[0].args, second.args);
  EXPECT_EQ(got.starts[0].workingDirectory, "/some/where");

  // Another identifier is another lock.
  auto other = AcquireInstanceLock(uniqueID("other"), {}, nullptr);
  ASSERT_TRUE(other.ok());
  EXPECT_TRUE(other->lock);

  // Destroying the lock object is the only release; the same identifier must then be takeable
  // again.
  first->lock.reset();
  auto after = AcquireInstanceLock(id, {}, nullptr);
  ASSERT_TRUE(after.ok()) << after.error().text();
  EXPECT_TRUE(after->lock) << "a released lock can be taken again";
}

// Another user's process behind our name, or knocking on our lock, is never trusted.
TEST(InstanceLockTest, PeersOfAnotherUserAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  std::string id = uniqueID("squat");
  // The socket name is the identifier plus "." and the effective user id; as root this is
  // "calvimere-lock-test-squat-<pid>.0".
  std::string ours = id + "." + std::to_string(::geteuid());
  // Builds an abstract-namespace address: the value-initialised leading byte stays zero, and the
  // length covers exactly the name with no terminating NUL.
  auto addressOf = [](const std::string& name, socklen_t& len) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path + 1, name.data(), name.size());
    len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    return a;
  };
  // The pipe makes the parent wait until the squatter listens; otherwise AcquireInstanceLock could
  // bind the name first.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t squatter = ::fork();
  if (squatter == 0) {
    // The child drops to another user id before binding, so the listening socket belongs to that
    // user.
    if (::setresuid(65534, 65534, 65534) != 0) ::_exit(1);
    int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    socklen_t len;
    sockaddr_un a = addressOf(ours, len);
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(s, 4) != 0) ::_exit(2);
    (void)!::write(ready[1], "x", 1);
    // Accepting and closing keeps connects succeeding until the parent kills the child.
    for (;;) {
      int c = ::accept(s, nullptr, nullptr);
      if (c >= 0) ::close(c);
    }
  }
  char b;
  ASSERT_EQ(::read(ready[0], &b, 1), 1);
  auto r = AcquireInstanceLock(id, {{"--secret"}, "/"}, nullptr);
  ::kill(squatter, SIGKILL);
  ::waitpid(squatter, nullptr, 0);
  // Checked only after the squatter is killed and reaped, so a failed assertion leaves no child
  // running.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "single-instance lock \"" + ours + "\" is held by another user");

  // And the other way round: our holder ignores a start handed over by another user.
  Received got;
  auto held = AcquireInstanceLock(id, {}, got.Callback());
  ASSERT_TRUE(held.ok() && held->lock);
  pid_t knocker = ::fork();
  if (knocker == 0) {
    if (::setresuid(65534, 65534, 65534) != 0) ::_exit(1);
    int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    socklen_t len;
    sockaddr_un a = addressOf(ours, len);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), len) != 0) ::_exit(2);
    // Shaped like a hand-over; shutting down the write side marks its end, and exit status 3
    // reports any reply byte.
    const char msg[] = R"({"args":["--evil"],"dir":"/"})";
    (void)!::write(s, msg, sizeof msg - 1);
    ::shutdown(s, SHUT_WR);
    char reply[8];
    ::_exit(::read(s, reply, sizeof reply) > 0 ? 3 : 0);
  }
  int status = 0;
  ::waitpid(knocker, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the holder answered another user";
  // A short limit suffices because the refused start must never reach the callback.
  EXPECT_FALSE(got.WaitFor(1, 300ms));  // the holder had already dropped it when the knocker ended
}

TEST(InstanceLockTest, WithoutThreadsTheLockFailsCleanly) {
  if (!::calvimere::testing::ThreadLimitAvailable()) GTEST_SKIP() << "needs root to limit threads";
  const std::string id = uniqueID("threads");
  // No thread at all: the lock cannot be served, so it is not taken.
  EXPECT_EQ(::calvimere::testing::WithThreadLimit(0, [&] {
              auto r = AcquireInstanceLock(id, {}, [](const SecondStart&) {});
              return !r.ok() && r.error().text().find("no thread to spare") != std::string::npos ? 0 : 1;
            }),
            0);
  // One thread, which serves the lock: a second start finds no thread for the callback and is not answered.
  EXPECT_EQ(::calvimere::testing::WithThreadLimit(1, [&] {
              // The single allowed thread serves the lock, so the second start's request goes
              // unanswered and it must report that.
              auto first = AcquireInstanceLock(id, {}, [](const SecondStart&) {});
              if (!first.ok() || !first->lock) return 1;
              auto second = AcquireInstanceLock(id, {{"x"}, "/"}, nullptr);
              if (second.ok()) return 2;
              return second.error().text() == "single-instance hand-over: the running copy did not answer" ? 0 : 3;
            }),
            0);
}

TEST(InstanceLockTest, RefusesUnusableIdentifiers) {
  // Both the empty identifier and a 120-byte one fall outside the 1 to 90 byte range.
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
  // Only the absence of NUL inside each argument is checked, since the runner's own arguments
  // vary.
  for (const auto& a : s.args) EXPECT_EQ(a.find('\0'), std::string::npos);
}

}  // namespace
}  // namespace calvimere::shell
