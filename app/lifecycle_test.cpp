// Start-up, the close question, the checks and the background loop's timing.
#include <atomic>
#include <condition_variable>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/app.h"
#include "app/fixture_test.h"

namespace calvimere::app::test {
namespace {

namespace json = base::json;

// Each case is checked against startup's rule: a connect is spawned when --autostart meets
// ConnectOnStart or --reconnect meets WasConnected, and only --autostart minimises. For example,
// {"--autostart","--reconnect"}, false, true connects through the reconnect half and minimises
// because of --autostart. The "--autostart=1" case expects neither, so that argument does not
// count as the flag.
TEST(StartupTest, ConnectsAndMinimisesAsTheCommandLineAndSettingsSay) {
  struct Case {
    std::vector<std::string> args;
    bool connectOnStart, wasConnected;
    bool wantConnect, wantMinimised;
  };
  const std::vector<Case> cases = {
      {{}, true, true, false, false},
      {{"--autostart"}, false, false, false, true},
      {{"--autostart"}, true, false, true, true},
      {{"--autostart", "--reconnect"}, false, true, true, true},
      {{"--autostart", "--reconnect"}, true, true, true, true},
      {{"--reconnect"}, false, false, false, false},
      {{"--reconnect"}, true, true, true, false},
      {{"--autostart=1"}, true, true, false, false},
  };
  for (const Case& c : cases) {
    // A fresh world for each case means the start, minimise and cleanup counts all begin at zero.
    AppWorld w;
    // With no background loop, its checks cannot add requests, views or starts during the case.
    w.options.runBackground = false;
    w.LogIn();
    // This gives any account request made by the automatic connect an active account to read.
    w.service().Answer("GET", "/api/me", FakeReply::JSON(200, R"({"email":"me@example.com","status":"ACTIVE"})"));
    ASSERT_TRUE(w.core.core()
                    .UpdateState([&](core::State& s) {
                      s.ConnectOnStart = c.connectOnStart;
                      s.WasConnected = c.wasConnected;
                    })
                    .result);
    w.Make(c.args);
    w.app->startup(w.window);
    w.app.reset();  // waits for the automatic connect
    const std::string name = ::testing::PrintToString(c.args) + " " + std::to_string(c.connectOnStart) +
                             std::to_string(c.wasConnected);
    EXPECT_EQ(w.vpn.Starts().size(), c.wantConnect ? 1u : 0u) << name;
    EXPECT_EQ(w.window->Minimised(), c.wantMinimised ? 1 : 0) << name;
    // startup calls cleanupOldVersion once, whatever the arguments and settings say.
    EXPECT_EQ(w.record->cleanups, 1) << name;
  }
}

// The spawned Connect fails with the tunnel's error, and startup passes that error's text to
// showError. The expected text shows that Connect adds the "Could not connect: " prefix.
TEST(StartupTest, AFailedAutomaticConnectIsShownAndStatusChangesSendTheView) {
  AppWorld w;
  w.options.runBackground = false;
  w.LogIn();
  w.service().Answer("GET", "/api/me", FakeReply::JSON(200, R"({"email":"me@example.com","status":"ACTIVE"})"));
  ASSERT_TRUE(w.core.core().UpdateState([](core::State& s) { s.ConnectOnStart = true; }).result);
  w.vpn.FailStarts(base::Error::New("no helper"));
  w.Make({"--autostart"});
  w.app->startup(w.window);
  // The connect runs on a spawned task, so the error can arrive after startup returns.
  ASSERT_TRUE(eventually([&] { return w.window->Count("error") == 1; }));
  EXPECT_EQ(w.window->Values("error")[0], "Could not connect: no helper");

  // Report runs the status callback on its own thread and joins it, so the view it causes has
  // already been emitted when Report returns, and no waiting is needed.
  const std::size_t views = w.window->Count("view");
  w.vpn.Report(engine::statusStarting);
  EXPECT_EQ(w.window->Count("view"), views + 1);
  EXPECT_EQ(w.window->Values("view").back()["status"], "starting");
}

// The server-list callback always sends a view, but it calls reapply only when the tunnel is
// running and the stored state has a token. The first refresh has neither, and the second has
// both.
TEST(StartupTest, ANewerServerListSendsTheViewAndReappliesWhileLoggedInAndRunning) {
  // Clearing forcedInterval lets the two forced refreshes run back to back.
  AppWorld w([](core::test::CoreWorld& c) { c.options.list.forcedInterval = {}; });
  w.options.runBackground = false;
  w.Make();
  w.app->startup(w.window);
  // This serves Envelope(5), and the later refresh serves Envelope(6), so each forced refresh
  // finds a list that differs from the one before.
  w.core.service().Answer("GET", "/mirror/1/servers.json", FakeReply::Text(200, w.core.world.Envelope(5)));
  ASSERT_TRUE(w.core.core().RefreshServerList(core::test::within(10s), true));
  EXPECT_EQ(w.window->Count("view"), 1u);
  EXPECT_TRUE(w.vpn.Starts().empty());

  w.LogIn();
  w.vpn.SetStatus(engine::statusStarted);
  // Both paths get the same list, so the refresh finds it whichever one it asks.
  for (const std::string path : {"/api/servers", "/mirror/1/servers.json"}) {
    w.core.service().Answer("GET", path, FakeReply::Text(200, w.core.world.Envelope(6)));
  }
  ASSERT_TRUE(w.core.core().RefreshServerList(core::test::within(10s), true));
  EXPECT_EQ(w.window->Count("view"), 2u);
  // The reapply while running shows up as the tunnel's only start.
  EXPECT_EQ(w.vpn.Starts().size(), 1u);
}

class CloseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    w.options.runBackground = false;
    w.Make();
  }
  // Returns true when the App kept the tunnel running and minimised the window, and false when the
  // window may close.
  bool close() { return w.app->beforeClose(w.window); }
  void remembered(bool v) {
    ASSERT_TRUE(w.core.core().UpdateState([&](core::State& s) { s.WasConnected = v; }).result);
  }
  AppWorld w;
};

// Stopping counts as not running, so each close calls shutdownVPN(false). That stores WasConnected
// as false and stops the tunnel once, which makes two stops over the two statuses.
TEST_F(CloseTest, StoppedOrStoppingClosesWithoutAQuestion) {
  for (const auto& status : {engine::statusStopped, engine::statusStopping}) {
    remembered(true);
    w.vpn.SetStatus(status);
    EXPECT_FALSE(close());
    EXPECT_FALSE(w.State().WasConnected);
  }
  EXPECT_TRUE(w.window->Questions().empty());
  EXPECT_EQ(w.vpn.Stops(), 2);
}

// Only "Yes" or "Ok" quits. Any other answer, an empty one, or a failed Ask keeps the tunnel and
// minimises the window instead.
TEST_F(CloseTest, WhileConnectedTheQuestionDecides) {
  struct Case {
    std::string name;
    base::Result<std::string> answer;
    bool keep;
  };
  const std::vector<Case> cases = {
      {"No", std::string("No"), true},
      {"closed without a button", std::string(""), true},
      {"dialog failed", base::Error::New("the window is gone"), true},
      {"Ok", std::string("Ok"), false},
      {"Yes", std::string("Yes"), false},
  };
  for (const Case& c : cases) {
    // Kept: what was stored stays (true here); quit: true is stored over false.
    remembered(c.keep);
    w.vpn.SetStatus(engine::statusStarted);
    w.window->answer = c.answer;
    const int minimised = w.window->Minimised();
    const int stops = w.vpn.Stops();
    EXPECT_EQ(close(), c.keep) << c.name;
    EXPECT_TRUE(w.State().WasConnected) << c.name;
    EXPECT_EQ(w.vpn.Stops(), stops + (c.keep ? 0 : 1)) << c.name;
    EXPECT_EQ(w.window->Minimised(), minimised + (c.keep ? 1 : 0)) << c.name;
  }
  // Every case asked while running, so the first recorded question is enough to check the dialog's
  // wording and buttons.
  const shell::Question q = w.window->Questions().at(0);
  EXPECT_EQ(q.title, "Calvimere VPN");
  EXPECT_EQ(q.message,
            "The VPN is connected. Quit Calvimere VPN and disconnect?\n\nChoose No to keep it running in the taskbar.");
  EXPECT_EQ(q.buttons, (std::vector<std::string>{"Yes", "No"}));
  EXPECT_EQ(q.defaultButton, "No");
  EXPECT_EQ(q.cancelButton, "No");
}

// The installed list and the started App put every check in these tests on the same footing.
class CheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    w.options.runBackground = false;
    w.core.InstallList(2);
    w.Make();
    w.app->startup(w.window);
  }
  // Answers the three calls a logged-in check makes after the list refresh: account, messages and
  // latest release.
  void answers(const std::string& status, const std::string& messages, const std::string& latest) {
    w.service().Answer("GET", "/api/me",
                       FakeReply::JSON(200, R"({"email":"me@example.com","status":")" + status + R"("})"));
    w.service().Answer("GET", "/api/messages", FakeReply::JSON(200, messages));
    w.service().Answer("GET", "/api/app/latest", FakeReply::JSON(200, latest));
  }
  // Builds a release whose name follows its code, so release(150) is named "1.0.150", which is the
  // name the update notice quotes.
  static std::string release(std::int64_t code) {
    return R"({"version_code":)" + std::to_string(code) + R"(,"version_name":"1.0.)" + std::to_string(code) +
           R"(","sha256":")" + std::string(64, 'a') + R"(","size":5,"platform":"linux-x64"})";
  }
  AppWorld w;
};

// With no token, checkEverything stops after the list refresh and sends one view. It never asks
// for the account or the latest release, and never notifies.
TEST_F(CheckTest, WithoutALoginOneViewAndNothingElse) {
  answers("ACTIVE", R"({"messages":[{"id":1,"title":"t","body":"b"}],"latest_id":1})", release(200));
  w.app->checkEverything();
  EXPECT_EQ(w.window->Count("view"), 1u);
  EXPECT_TRUE(w.record->Notes().empty());
  EXPECT_EQ(w.service().Count("/api/me"), 0);
  EXPECT_EQ(w.service().Count("/api/app/latest"), 0);
}

// A message with an empty title is shown under "Calvimere VPN". The release, with code 150, is
// above the stored NotifiedVersion, so it is announced and 150 is stored.
TEST_F(CheckTest, MessagesAndANewReleaseAreAnnouncedOnce) {
  w.LogIn();
  answers("ACTIVE",
          R"({"messages":[{"id":1,"title":"","body":"first"},{"id":2,"title":"News","body":"second"}],"latest_id":2})",
          release(150));
  w.app->checkEverything();
  EXPECT_EQ(w.record->Notes(), (std::vector<std::pair<std::string, std::string>>{
                                   {"Calvimere VPN", "first"},
                                   {"News", "second"},
                                   {"Update available: 1.0.150", "Open Calvimere VPN and click Update."}}));
  EXPECT_EQ(w.State().NotifiedVersion, 150);
  ASSERT_EQ(w.window->Count("view"), 1u);
  EXPECT_EQ(w.window->Values("view")[0]["update"]["version_code"], 150);

  // The same release again, and one equal to the stored number: offered, never announced.
  answers("ACTIVE", R"({"messages":[],"latest_id":2})", release(150));
  w.app->checkEverything();
  // With 160 stored, release(160) fails the strict "greater than" test, so it is not announced,
  // yet update_ is still set and the view offers it.
  ASSERT_TRUE(w.core.core().UpdateState([](core::State& s) { s.NotifiedVersion = 160; }).result);
  answers("ACTIVE", R"({"messages":[],"latest_id":2})", release(160));
  w.app->checkEverything();
  EXPECT_EQ(w.record->Notes().size(), 3u);
  EXPECT_EQ(w.window->Values("view").back()["update"]["version_code"], 160);

  // A release check that fails (only a refused login fails it) keeps the offer; no newer release clears it.
  answers("ACTIVE", R"({"messages":[],"latest_id":2})", "{}");
  // The check expects this 401 to be served rather than the "{}" just set, so LatestApp fails and
  // update_ keeps 160.
  w.service().Answer("GET", "/api/app/latest", FakeReply::JSON(401, R"({"error":"expired"})"));
  w.app->checkEverything();
  EXPECT_EQ(w.window->Values("view").back()["update"]["version_code"], 160);
  answers("ACTIVE", R"({"messages":[],"latest_id":2})", "{}");
  w.app->checkEverything();
  EXPECT_TRUE(w.window->Values("view").back()["update"].is_null());
}

// The "logged_out" result takes the early return. That skips messages, the release check and
// checkEverything's own closing view.
TEST_F(CheckTest, LoggedOutStopsTheTunnelWithExactlyOneView) {
  w.LogIn();
  w.vpn.SetStatus(engine::statusStarted);
  w.service().Answer("GET", "/api/me", FakeReply::JSON(401, R"({"error":"expired"})"));
  w.app->checkEverything();
  EXPECT_EQ(w.vpn.Stops(), 1);
  EXPECT_EQ(w.window->Count("view"), 1u);
  EXPECT_EQ(w.window->Values("view")[0]["loggedIn"], false);
  EXPECT_EQ(w.service().Count("/api/messages"), 0);
}

// reapply needs both codeChanged and a running tunnel. The second check returns the same code, so
// codeChanged is false and no start follows.
TEST_F(CheckTest, AChangedAccessCodeReappliesWhileRunning) {
  w.LogIn();
  w.vpn.SetStatus(engine::statusStarted);
  w.service().Answer("GET", "/api/me",
                     FakeReply::JSON(200, R"({"email":"me@example.com","status":"ACTIVE","code":"ABCDEFGHJKMN"})"));
  w.service().Answer("GET", "/api/messages", FakeReply::JSON(200, R"({"messages":[],"latest_id":0})"));
  w.service().Answer("GET", "/api/app/latest", FakeReply::JSON(200, "{}"));
  w.app->checkEverything();
  EXPECT_EQ(w.vpn.Starts().size(), 1u);
  w.app->checkEverything();  // the same code again
  EXPECT_EQ(w.vpn.Starts().size(), 1u);
}

TEST(AppOptionsTest, ProductionIntervalsAndLimits) {
  const AppOptions o;
  const struct {
    const char* name;
    Clock::duration got, want;
  } cases[] = {
      {"tick", o.tick, std::chrono::seconds(30)},
      {"running interval", o.runningInterval, std::chrono::seconds(90)},
      {"idle interval", o.idleInterval, std::chrono::minutes(15)},
      {"check", o.checkLimit, std::chrono::seconds(120)},
      {"connect's account check", o.connectAccountLimit, std::chrono::seconds(120)},
      {"server refresh", o.refreshLimit, std::chrono::seconds(120)},
      {"update", o.updateLimit, std::chrono::minutes(30)},
      {"pings", o.pingsLimit, std::chrono::seconds(20)},
      {"report", o.reportLimit, std::chrono::seconds(30)},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
  EXPECT_TRUE(o.runBackground);
}

TEST(CheckRefreshTest, TwoChecksFetchTheListOnce) {
  // Forced refreshes may run back to back here, unforced ones once an hour: two checks fetch the list once.
  AppWorld w([](core::test::CoreWorld& c) { c.options.list.forcedInterval = {}; });
  w.options.runBackground = false;
  w.Make();
  w.app->startup(w.window);
  w.app->checkEverything();
  w.app->checkEverything();
  // Each check ends with one view, whether or not the list was fetched.
  EXPECT_EQ(w.window->Count("view"), 2u);
  EXPECT_EQ(w.service().Count("/mirror/1/servers.json"), 1u);
}

// Runs `work` on a thread of its own; false when it has not ended after ten seconds (the service is then stopped,
// which ends its delayed answers, so the thread can be joined).
bool endsSoon(AppWorld& w, const std::function<void()>& work) {
  std::atomic<bool> done{false};
  std::thread t([&] {
    work();
    done = true;
  });
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!done && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  const bool ended = done;
  // The service is stopped even after the work has ended, so that no delayed answer is left
  // holding the thread.
  w.service().Stop();
  t.join();
  return ended;
}

TEST(AppLimitTest, TheServiceCallsOfACheckConnectRefreshAndUpdateEndAtTheirLimits) {
  // One request takes a minute to answer, and the core would wait that long: only the App's own limits (short here)
  // end the waits. Offline, the check and the connect go on from the stored account; the update gives up.
  struct Case {
    std::string name;
    std::string slowPath;
    std::function<void(App&)> run;
    std::size_t views, starts;
  };
  const std::vector<Case> cases = {
      {"check", "/api/me", [](App& a) { a.checkEverything(); }, 1, 0},
      {"connect", "/api/me", [](App& a) { EXPECT_TRUE(a.Connect()); }, 2, 1},
      {"refresh", "/mirror/1/servers.json", [](App& a) { EXPECT_TRUE(a.RefreshServers()); }, 2, 0},
      {"update", "/api/app/download",
       [](App& a) {
         const auto r = a.StartUpdate();
         ASSERT_FALSE(r);
         EXPECT_THAT(r.error().text(), ::testing::StartsWith("The update could not be downloaded: "));
       },
       2, 0},
  };
  for (const Case& c : cases) {
    AppWorld w([](core::test::CoreWorld& cw) {
      cw.options.account.requestLimit = std::chrono::minutes(2);
      cw.options.list.refreshLimit = std::chrono::minutes(2);
      cw.options.list.fetchLimit = std::chrono::minutes(2);
    });
    w.options.runBackground = false;
    // The core waits up to two minutes and the slow reply takes one. Only these 300 ms App limits
    // can end the work inside endsSoon's ten seconds.
    w.options.checkLimit = 300ms;
    w.options.connectAccountLimit = 300ms;
    w.options.refreshLimit = 300ms;
    w.options.updateLimit = 300ms;
    w.core.InstallList(2);
    w.LogIn();
    w.service().Answer("GET", "/api/me", FakeReply::JSON(200, R"({"email":"me@example.com","status":"ACTIVE"})"));
    w.service().Answer("GET", "/api/app/latest",
                       FakeReply::JSON(200, R"({"version_code":200,"version_name":"2.0","sha256":")" +
                                                std::string(64, 'a') + R"(","size":5,"platform":"linux-x64"})"));
    FakeReply slow = FakeReply::JSON(200, "{}");
    // Even the slow account reply carries a valid active account, so only its delay matters.
    if (c.slowPath == "/api/me") slow = FakeReply::JSON(200, R"({"email":"me@example.com","status":"ACTIVE"})");
    slow.delay = std::chrono::minutes(1);
    w.service().Answer("GET", c.slowPath, slow);
    w.Make();
    w.app->startup(w.window);
    EXPECT_TRUE(endsSoon(w, [&] { c.run(*w.app); })) << c.name;
    EXPECT_EQ(w.window->Count("view"), c.views) << c.name;
    EXPECT_EQ(w.vpn.Starts().size(), c.starts) << c.name;
    // A timed-out request must not be taken as a logout, so the stored token survives every case.
    EXPECT_EQ(w.State().Token, "tok") << c.name;
  }
}

// A clock that moves only when the test says, and a sleep that returns once the clock reaches its time.
class fakeClock {
 public:
  Clock::time_point now() {
    std::lock_guard l(mu_);
    return now_;
  }
  // Publishes the wake time, then blocks until the clock reaches it or stop is called. The false
  // it returns after a stop is what makes background return.
  bool sleepUntil(Clock::time_point t) {
    std::unique_lock l(mu_);
    sleeping_ = t;
    cv_.notify_all();
    cv_.wait(l, [&] { return stop_ || now_ >= t; });
    sleeping_.reset();
    return !stop_;
  }
  // Moves the clock to the time the loop waits for, and waits until it sleeps again.
  void wake() {
    std::unique_lock l(mu_);
    // Needs a published sleep, which is why waitAsleep comes first. It returns only when the loop
    // sleeps for a later time, meaning the tick and any check it started have finished. A queued
    // sleep until now() returns at once without a wake.
    now_ = *sleeping_;
    cv_.notify_all();
    cv_.wait(l, [&] { return sleeping_ && *sleeping_ > now_; });
  }
  void waitAsleep() {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return sleeping_ && *sleeping_ > now_; });
  }
  void add(Clock::duration d) {
    std::lock_guard l(mu_);
    now_ += d;
  }
  void stop() {
    std::lock_guard l(mu_);
    stop_ = true;
    cv_.notify_all();
  }
  Clock::time_point start() const { return start_; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  const Clock::time_point start_ = Clock::time_point() + std::chrono::hours(1000);
  Clock::time_point now_ = start_;
  std::optional<Clock::time_point> sleeping_;
  bool stop_ = false;
};

class BackgroundTest : public ::testing::Test {
 protected:
  // Runs the loop for `span` of fake time in ticks; answers when each check started, in seconds from the start.
  std::vector<long> checks(bool tunnel, std::chrono::seconds checkTakes, std::chrono::seconds span) {
    // Both hooks replace background's real clock and its wait on the App's life.
    w.options.now = [this] { return clock.now(); };
    w.options.sleepUntil = [this](Clock::time_point t) { return clock.sleepUntil(t); };
    if (tunnel) w.vpn.SetStatus(engine::statusStarted);
    w.Make();
    std::vector<long> started;
    // Without a login every check ends with one view: the view marks the check; its start is that time minus its
    // length, which the view's hook adds to the clock.
    w.window->onEmit = [&, checkTakes] {
      clock.add(checkTakes);
      started.push_back(static_cast<long>(
          std::chrono::duration_cast<std::chrono::seconds>(clock.now() - clock.start() - checkTakes).count()));
    };
    w.app->startup(w.window);
    // The first check runs inside startup's spawned loop before the first sleep, so this waits for
    // it to end.
    clock.waitAsleep();
    while (clock.now() - clock.start() < span) clock.wake();
    // Stopping first lets the sleeping loop return, so the reset can end the App's tasks.
    clock.stop();
    w.app.reset();
    return started;
  }
  fakeClock clock;
  AppWorld w;
};

// Ticks come every 30 s, and a check is due once 900 s have passed since the last one, so checks
// start at 0, 900 and 1800 within 31 minutes.
TEST_F(BackgroundTest, WhileStoppedEveryFifteenMinutes) {
  EXPECT_EQ(checks(false, std::chrono::seconds(0), std::chrono::minutes(31)), (std::vector<long>{0, 900, 1800}));
}

TEST_F(BackgroundTest, WhileRunningEveryNinetySeconds) {
  // While running, the 90 s interval falls on every third tick: 0, 90, 180, 270.
  EXPECT_EQ(checks(true, std::chrono::seconds(0), std::chrono::seconds(300)), (std::vector<long>{0, 90, 180, 270}));
}

TEST_F(BackgroundTest, SlowChecksComeNinetyOrHundredTwentySecondsApart) {
  // The first check ends at 40 and the ticker starts then: ticks at 70, 100, 130 (check until 170; the tick at 160
  // waits and is taken at 170), 190, 220 (check), ...
  const std::vector<long> got = checks(true, std::chrono::seconds(40), std::chrono::seconds(400));
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(got[0], 0);
  // last is set when the first check ends at 40. The ticks at 70 and 100 are less than 90 s after
  // that, so 130 is the first one due.
  EXPECT_EQ(got[1], 130);  // 90 after the end of the first check
  // After 130, the check ends at 170, and the tick at 160 is queued and taken at 170, 40 s after
  // 130, so it is dropped. The tick at 190 is only 60 s after, so the next check is at 220, a gap
  // of 90. The 120 gap is also accepted.
  for (std::size_t i = 2; i < got.size(); ++i) {
    const long gap = got[i] - got[i - 1];
    EXPECT_TRUE(gap == 90 || gap == 120) << "gap " << gap << " at " << i;
  }
}

}  // namespace
}  // namespace calvimere::app::test
