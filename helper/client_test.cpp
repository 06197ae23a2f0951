#include "helper/client.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "base/oserror.h"
#include "helper/protocol.h"
#include "helper/testsupport_test.h"
#include "testing/thread_limit.h"

namespace calvimere::helper {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::Pair;
namespace fs = std::filesystem;

// Collects status reports, which arrive each on a task of its own and in no fixed order.
class Recorder {
 public:
  using Event = std::pair<std::string, std::string>;  // status, error text ("" for none)

  // The callback holds its own reference to the recorder, so a report task that runs late still
  // finds it alive.
  static engine::StatusCallback Callback(const std::shared_ptr<Recorder>& r) {
    return [r](const engine::Status& s, const std::optional<base::Error>& err) {
      std::lock_guard lock(r->mu_);
      r->events_.emplace_back(s, err ? err->text() : "");
      r->cv_.notify_all();
    };
  }
  // The events once there are `n` of them (or after 5 s), sorted.
  std::vector<Event> Wait(std::size_t n) {
    std::unique_lock lock(mu_);
    // The wait gives up after 5 s whatever the count, so a missing report shows up as a short list
    // that the test's ElementsAre rejects.
    cv_.wait_for(lock, 5s, [&] { return events_.size() >= n; });
    std::vector<Event> out = events_;
    // Sorting makes the order of arrival irrelevant: "started" sorts before "starting", which is
    // why the expectations list them that way round.
    std::sort(out.begin(), out.end());
    return out;
  }
  std::size_t Count() {
    std::lock_guard lock(mu_);
    return events_.size();
  }
  void Clear() {
    std::lock_guard lock(mu_);
    events_.clear();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

class ClientTest : public ::testing::Test {
 protected:
  // Every path lies inside the temporary directory. A 50 ms poll means each 200 ms sleep spans
  // about four polls. The "program" text in selfPath is what the install test later finds copied
  // to programPath.
  ClientTest() {
    opts.socketPath = dir.path + "/helper.sock";
    opts.pollInterval = 50ms;
    opts.selfPath = dir.path + "/app/calvimere-vpn";
    opts.programPath = dir.path + "/lib/calvimere-vpn-helper";
    opts.unitDir = dir.path + "/systemd";
    opts.logDir = dir.path + "/log";
    fs::create_directories(dir.path + "/app");
    fs::create_directories(opts.unitDir);
    std::ofstream(opts.selfPath) << "program";
    bin = dir.path + "/bin";
    fs::create_directories(bin);
    oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (bin + ":/usr/bin:/bin").c_str(), 1);
  }
  ~ClientTest() override { ::setenv("PATH", oldPath.c_str(), 1); }

  std::unique_ptr<Client> newClient(const std::string& version) {
    auto c = NewClient(version, dir.path + "/data", opts);
    c->SetOnStatus(Recorder::Callback(rec));
    return c;
  }
  std::unique_ptr<testing::TestServer> newServer(const std::string& version) {
    return std::make_unique<testing::TestServer>(dir.path, fake, version, 0, opts);
  }
  // Waits until the client's mirror reads `want`.
  static bool eventually(Client& c, const std::string& want) {
    // At most 500 tries of 10 ms, so about 5 s before giving up.
    for (int i = 0; i < 500; ++i) {
      if (c.Status() == want) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // The script is made executable so that a PATH lookup can run it in place of the real tool.
  void writeTool(const std::string& name, const std::string& body) {
    const std::string p = bin + "/" + name;
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    ::chmod(p.c_str(), 0755);
  }

  testing::TempDir dir;
  Options opts;
  std::string bin, oldPath;
  std::shared_ptr<engine::test::FakePlatform> fake = testing::FakeEngine();
  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
};

// With no socket the poll sets "stopped" with no error, which equals the mirror, so set reports
// nothing. Later the helper is started by a direct call that bypasses the client, so only the poll
// can bring in "started", as exactly one report.
TEST_F(ClientTest, PollAdoptsWhatTheHelperRunsAndReportsOnlyChanges) {
  auto client = newClient("1.0.0-1");
  // No socket yet: nothing is asked and nothing reported.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(client->Status(), "stopped");
  EXPECT_EQ(rec->Count(), 0u);

  auto server = newServer("1.0.0-1");
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(rec->Count(), 0u) << "the same status is not reported again";
  ASSERT_TRUE(call("start", "{}", 5s, opts));
  ASSERT_TRUE(eventually(*client, "started"));
  std::this_thread::sleep_for(200ms);
  EXPECT_THAT(rec->Wait(1), ElementsAre(Pair("started", "")));
}

TEST_F(ClientTest, AHelperThatIsGoneReadsAsStoppedOnce) {
  // What is left where the helper listened once it has ended.
  struct Case {
    const char* name;
    bool removeSocket;
  };
  // With the file left behind, the poll's connection is refused. With it removed, stat fails with
  // ENOENT. Both read as "stopped", and later polls store the same status without reporting it.
  for (const Case& c : {Case{"the socket file stays, nobody behind it", false}, Case{"the socket file is gone", true}}) {
    SCOPED_TRACE(c.name);
    rec->Clear();
    auto server = newServer("1.0.0-1");
    auto client = newClient("1.0.0-1");
    ASSERT_TRUE(client->Start("{}"));
    // The Start's own "starting" and "started" reports are consumed before the helper goes away.
    ASSERT_EQ(rec->Wait(2).size(), 2u);
    rec->Clear();
    server.reset();
    if (c.removeSocket) {
      ASSERT_EQ(::unlink(opts.socketPath.c_str()), 0);
    }
    EXPECT_THAT(rec->Wait(1), ElementsAre(Pair("stopped", "")));
    EXPECT_EQ(client->Status(), "stopped");
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(rec->Count(), 1u) << "reported once";
  }
}

TEST_F(ClientTest, AHelperThatDoesNotAnswerAPollLeavesTheMirror) {
  opts.statusLimit = 50ms;
  auto server = newServer("1.0.0-1");
  auto client = newClient("1.0.0-1");
  ASSERT_TRUE(client->Start("{}"));
  ASSERT_EQ(rec->Wait(2).size(), 2u);
  // Something listens but never takes the connection, so each poll times out. It takes the helper's place in one
  // rename: no poll may find the place empty meanwhile.
  const std::string stand = dir.path + "/stand-in.sock";
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, stand.c_str(), sizeof(addr.sun_path) - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0);
  // The backlog takes the client's connections without them ever being accepted, so the reads wait
  // until the limit.
  ASSERT_EQ(::listen(fd, 64), 0);
  // rename replaces the helper's socket in one step, so stat never fails with ENOENT, which would
  // read as "stopped".
  ASSERT_EQ(::rename(stand.c_str(), opts.socketPath.c_str()), 0);
  server.reset();
  rec->Clear();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(client->Status(), "started");
  EXPECT_EQ(rec->Count(), 0u);
  ::close(fd);
}

TEST_F(ClientTest, WithoutThreadsTheClientStillStartsAndStops) {
  if (!::calvimere::testing::ThreadLimitAvailable()) GTEST_SKIP() << "needs root to limit threads";
  auto server = newServer("1.0.0-1");
  // No thread for the poll nor for the reports: the mirror follows the client's own requests.
  const int status = ::calvimere::testing::WithThreadLimit(0, [&] {
    auto client = newClient("1.0.0-1");
    if (!client->Start("{}") || client->Status() != "started") return 1;
    client->Stop();
    return client->Status() == "stopped" ? 0 : 2;
  });
  EXPECT_EQ(status, 0);
}

TEST_F(ClientTest, StartRestartAndStop) {
  auto server = newServer("1.0.0-1");
  auto client = newClient("1.0.0-1");
  ASSERT_TRUE(client->Start("{\"n\":1}"));
  EXPECT_EQ(client->Status(), "started");
  EXPECT_THAT(rec->Wait(2), ElementsAre(Pair("started", ""), Pair("starting", "")));

  // A second start re-applies without a stop in between.
  rec->Clear();
  ASSERT_TRUE(client->Start("{\"n\":2}"));
  EXPECT_THAT(rec->Wait(2), ElementsAre(Pair("started", ""), Pair("starting", "")));

  rec->Clear();
  client->Stop();
  EXPECT_EQ(client->Status(), "stopped");
  EXPECT_THAT(rec->Wait(2), ElementsAre(Pair("stopped", ""), Pair("stopping", "")));
  // The fake engine records each configuration it decoded; both starts reached it, and no engine
  // is left live after the stop.
  EXPECT_EQ(fake->Calls("decode"), (std::vector<std::string>{"{\"n\":1}", "{\"n\":2}"}));
  EXPECT_EQ(fake->Live(), 0);

  // Already stopped: no request, no report.
  rec->Clear();
  server.reset();
  // The mirror already reads "stopped", so Stop returns before calling the helper; with the server
  // gone, a call would have failed anyway.
  client->Stop();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(rec->Count(), 0u);
}

TEST_F(ClientTest, RefusedAndUnansweredStarts) {
  auto server = newServer("1.0.0-1");
  auto client = newClient("1.0.0-1");
  // The helper answers OK=false with this error. Start returns it, but its own set passes no
  // error, which is why the "stopped" report's text is empty.
  fake->Rescript([](engine::test::Script& s) { s.startErr = base::Error::New("no route"); });
  auto r = client->Start("{}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "no route");
  EXPECT_EQ(client->Status(), "stopped");
  EXPECT_THAT(rec->Wait(2), ElementsAre(Pair("starting", ""), Pair("stopped", "")));

  // The helper is still starting when the limit passes: the mirror gives up, and a later poll adopts the outcome.
  fake->Rescript([](engine::test::Script& s) {
    s.startErr.reset();
    s.startDelay = 600ms;
  });
  auto slowRec = std::make_shared<Recorder>();
  // A 200 ms start limit against a 600 ms engine start makes the call time out while the helper
  // keeps starting.
  auto slow = NewClient("1.0.0-1", dir.path + "/data", [&] {
    Options o = opts;
    o.startLimit = 200ms;
    return o;
  }());
  slow->SetOnStatus(Recorder::Callback(slowRec));
  r = slow->Start("{}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "the VPN helper did not answer: read " + opts.socketPath + ": i/o timeout");
  EXPECT_TRUE(r.error().Has(base::timedOut));
  EXPECT_EQ(slow->Status(), "stopped");
  // The report carries the unwrapped call error, while Start returns it with the "did not answer"
  // prefix.
  EXPECT_THAT(slowRec->Wait(2), ElementsAre(Pair("starting", ""), Pair("stopped", r.error().cause()->text())));
  // No own change follows the failed start, so a later poll's asked count matches and the helper's
  // eventual "started" is adopted.
  EXPECT_TRUE(eventually(*slow, "started"));
}

TEST_F(ClientTest, LogIsTheHelpersTail) {
  auto client = newClient("1.0.0-1");
  EXPECT_EQ(client->Log(8192), "") << "no helper";
  auto server = newServer("1.0.0-1");
  ASSERT_TRUE(client->Start("{}"));
  std::ofstream(opts.logDir + "/vpn.log") << std::string(10000, 'x');
  // The count passed to Log is not sent; the helper returns the last 8192 of the 10000 bytes
  // written.
  EXPECT_EQ(client->Log(100), std::string(8192, 'x'));
}

TEST_F(ClientTest, InstallsAHelperOfAnotherVersionAndWaitsForIt) {
  auto server = newServer("1.0.0-1");
  // The fake service manager's restart leaves a mark; the test then brings up the new helper in its place.
  const std::string restarted = dir.path + "/restarted";
  // The fake systemctl marks the restart. The fake pkexec runs its arguments directly, so the
  // install script runs without privileges.
  writeTool("systemctl", "[ \"$1\" = restart ] && touch '" + restarted + "'\nexit 0");
  writeTool("pkexec", "exec \"$@\"");
  opts.installedRetryPause = 50ms;
  // Its version differs from the server's, so ensure falls through to installing.
  auto client = newClient("1.0.0-2");
  std::thread serviceManager([&] {
    // This waits up to 10 s for the marker, then replaces the server with one of the new version.
    // Meanwhile ensure retries the version check every 50 ms until it matches.
    for (int i = 0; i < 1000 && !fs::exists(restarted); ++i) std::this_thread::sleep_for(10ms);
    server.reset();
    server = newServer("1.0.0-2");
  });
  auto r = client->Start("{}");
  serviceManager.join();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(client->Status(), "started");
  std::ifstream installed(opts.programPath);
  std::string content;
  std::getline(installed, content);
  EXPECT_EQ(content, "program");
  EXPECT_FALSE(fs::exists(dir.path + "/data/install-helper.sh"));
}

TEST_F(ClientTest, InstallFailuresReachTheCallback) {
  // No pkexec at all.
  ::setenv("PATH", bin.c_str(), 1);
  auto client = newClient("1.0.0-1");
  auto r = client->Start("{}");
  ::setenv("PATH", (bin + ":/usr/bin:/bin").c_str(), 1);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(), ::testing::StartsWith("Calvimere VPN needs pkexec (polkit)"));
  // The install error reaches the callback with the same text that Start returns.
  EXPECT_THAT(rec->Wait(2), ElementsAre(Pair("starting", ""), Pair("stopped", r.error().text())));

  // Installed, but nothing ever answers.
  writeTool("pkexec", "exit 0");
  // The fake pkexec succeeds without installing anything, so ensure polls the version for the
  // whole 300 ms before giving up; hence the lower bound on the time taken.
  opts.installedWait = 300ms;
  opts.installedRetryPause = 50ms;
  rec->Clear();
  auto waiting = newClient("1.0.0-1");
  const auto begin = std::chrono::steady_clock::now();
  r = waiting->Start("{}");
  const auto took = std::chrono::steady_clock::now() - begin;
  ASSERT_FALSE(r);
  const std::string text = "the VPN helper was installed but does not answer; restart the computer and try again";
  EXPECT_EQ(r.error().text(), text);
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 3s);
  EXPECT_THAT(rec->Wait(2), ElementsAre(Pair("starting", ""), Pair("stopped", text)));
}

// A status the poll read before a stop and stores after it is older than the stop's own answer: it is dropped.
TEST(ClientPollTest, AnAnswerOlderThanAStopIsDropped) {
  testing::TempDir dir;
  auto fake = testing::FakeEngine();
  testing::TestServer server(dir.path, fake, "1.0.0-1");
  Options opts = server.opts;
  opts.pollInterval = 5ms;
  std::mutex mu;
  std::condition_variable cv;
  Client* client = nullptr;
  int polls = 0;
  std::string before;  // the mirror when the next poll has read its status, after the stale one was stored
  // The hook runs on the poll thread after a status is read and before it is stored. Polls before
  // `client` is set are ignored, and after two recorded polls it does nothing.
  opts.test.polled = [&](const std::string& status) {
    std::unique_lock lock(mu);
    if (client == nullptr || polls == 2) return;
    if (polls == 0) {
      if (status != engine::statusStarted) return;
      ++polls;
      // Released so the waiting test thread is not blocked on mu while the stop runs.
      lock.unlock();
      // The stop raises the client's own change count past the poll's asked count, so the poll's
      // pending "started" is dropped rather than stored.
      client->Stop();  // the whole stop runs between the poll's reading and its storing
      return;
    }
    before = client->Status();
    ++polls;
    cv.notify_all();
  };
  auto owned = NewClient("1.0.0-1", dir.path + "/data", opts);
  ASSERT_TRUE(owned->Start("{}"));
  {
    std::unique_lock lock(mu);
    client = owned.get();
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return polls == 2; }));
  }
  EXPECT_EQ(before, engine::statusStopped);
}

TEST(ClientConcurrencyTest, PollNeverOverridesAStartOrStopUnderWay) {
  testing::TempDir dir;
  auto fake = testing::FakeEngine();
  // The 300 ms engine start gives the poll many chances to answer while the client reads
  // "starting".
  fake->Rescript([](engine::test::Script& s) { s.startDelay = 300ms; });
  testing::TestServer server(dir.path, fake, "1.0.0-1");
  Options opts = server.opts;
  opts.pollInterval = 5ms;
  auto client = NewClient("1.0.0-1", dir.path + "/data", opts);
  auto rec = std::make_shared<Recorder>();
  client->SetOnStatus(Recorder::Callback(rec));

  std::atomic<bool> done{false};
  std::thread starter([&] {
    EXPECT_TRUE(client->Start("{}"));
    done = true;
  });
  bool sawStarting = false;
  while (!done) {
    const engine::Status s = client->Status();
    if (s == "starting") sawStarting = true;
    // Once "starting" is seen, only "starting" or "started" may follow: set drops every poll
    // answer while a start is under way.
    if (sawStarting) {
      EXPECT_TRUE(s == "starting" || s == "started") << s;
    }
  }
  starter.join();
  EXPECT_TRUE(sawStarting);

  // A stop and a restart at once: each waits for the other, and the mirror ends where the helper is.
  std::thread stopper([&] { client->Stop(); });
  std::thread restarter([&] { EXPECT_TRUE(client->Start("{}")); });
  stopper.join();
  restarter.join();
  auto r = call("status", "", 5s, opts);
  ASSERT_TRUE(r);
  EXPECT_EQ(client->Status(), r->Status);
}

}  // namespace
}  // namespace calvimere::helper
