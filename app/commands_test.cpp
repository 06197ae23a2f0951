// Account and connection commands on a real core whose service is the scripted fake, with a fake tunnel.
#include <algorithm>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/app.h"
#include "app/fixture_test.h"
#include "core/service/account_request.h"

namespace calvimere::app::test {
namespace {

namespace json = base::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Builds the body of a /api/me reply with the given status and fixed usage of 5 of 10 bytes. The
// first test passes lowercase "active" and still expects the tunnel to start, while the others
// pass upper case.
std::string meAnswer(const std::string& status) {
  return R"({"email":"me@example.com","status":")" + status + R"(","used_bytes":5,"limit_bytes":10})";
}

// Each test gets a fresh AppWorld whose App is built with background runs off and already started
// on the test window. Service answers and state are set per test on top of that.
class CommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before Make, so the App it builds does not run background work unless a test triggers
    // it.
    w.options.runBackground = false;
    w.Make();
    w.app->startup(w.window);
  }
  // The "preparing" flag of every view the window received, in order. A single connect that gets
  // through is expected to show {true, false}.
  std::vector<bool> preparingSeen() {
    std::vector<bool> out;
    for (const json::Value& v : w.window->Values("view")) out.push_back(v["preparing"].get<bool>());
    return out;
  }
  AppWorld w;
};

TEST_F(CommandsTest, ConnectStartsTheTunnelAndRemembersIt) {
  w.core.InstallList(2);
  w.LogIn();
  w.service().Answer("GET", "/api/me", FakeReply::JSON(200, meAnswer("active")));
  ASSERT_TRUE(w.app->Connect());
  ASSERT_EQ(w.vpn.Starts().size(), 1u);
  EXPECT_THAT(w.vpn.Starts()[0], HasSubstr(R"("outbounds")"));
  EXPECT_TRUE(w.State().WasConnected);
  EXPECT_EQ(preparingSeen(), (std::vector<bool>{true, false}));
  // Exactly one account check per connect: a second /api/me request would show the account being
  // asked twice.
  EXPECT_EQ(w.service().Count("/api/me"), 1);
}

TEST_F(CommandsTest, ConnectWhileOneIsPreparingReturnsAtOnce) {
  w.LogIn();
  w.service().Answer("GET", "/api/me", FakeReply::JSON(200, meAnswer("ACTIVE")));
  // Keeps the first Connect blocked inside the tunnel's start, so Preparing stays true while the
  // second call runs.
  w.vpn.HoldStarts(true);
  std::thread first([&] { EXPECT_TRUE(w.app->Connect()); });
  // If the start never arrives, release the hold and join before failing. A std::thread destroyed
  // while still joinable would end the whole test program.
  if (!w.vpn.WaitForStarts(1)) {
    w.vpn.HoldStarts(false);
    first.join();
    FAIL() << "the first connect never started the tunnel";
  }
  // Taken just before the second call, so equal counts prove that the second Connect sent no view.
  const std::size_t views = w.window->Count("view");
  EXPECT_TRUE(w.app->Connect());
  EXPECT_EQ(w.window->Count("view"), views);
  EXPECT_EQ(w.app->View().value().Preparing, true);
  w.vpn.HoldStarts(false);
  first.join();
  EXPECT_EQ(w.vpn.Starts().size(), 1u);
  EXPECT_EQ(w.app->View().value().Preparing, false);
}

// With no login, Connect still succeeds but never starts the tunnel. It stops it once and leaves a
// view that shows the login with preparing cleared.
TEST_F(CommandsTest, ConnectWithoutALoginStopsAndShowsTheLogin) {
  w.core.InstallList(2);
  ASSERT_TRUE(w.app->Connect());
  EXPECT_TRUE(w.vpn.Starts().empty());
  EXPECT_EQ(w.vpn.Stops(), 1);
  EXPECT_EQ(w.window->Values("view").back()["loggedIn"], false);
  EXPECT_EQ(w.window->Values("view").back()["preparing"], false);
  EXPECT_FALSE(w.State().WasConnected);
}

TEST_F(CommandsTest, ConnectRefusesAccountsOutOfPlan) {
  w.core.InstallList(2);
  for (const std::string status : {"WAITING", "DATA_USED_UP", "EXPIRED", "DISABLED"}) {
    for (const bool wasConnected : {false, true}) {
      // Each round stores an ACTIVE login again, so the refusal can only come from the status in
      // the /api/me answer.
      w.LogIn("ACTIVE");
      // Seeds both values of WasConnected so the test can check that a refusal leaves it as it
      // was.
      ASSERT_TRUE(w.core.core().UpdateState([&](core::State& s) { s.WasConnected = wasConnected; }).result);
      w.service().Answer("GET", "/api/me", FakeReply::JSON(200, meAnswer(status)));
      auto r = w.app->Connect();
      ASSERT_FALSE(r) << status;
      EXPECT_EQ(r.error().text(), "out_of_plan");
      EXPECT_TRUE(w.vpn.Starts().empty());
      EXPECT_EQ(w.vpn.Stops(), 0);
      EXPECT_EQ(w.State().WasConnected, wasConnected) << status;
      EXPECT_EQ(w.window->Values("view").back()["preparing"], false);
    }
  }
}

TEST_F(CommandsTest, ConnectGoesOnFromTheStoredAccountWhenOffline) {
  w.core.InstallList(2);
  w.LogIn("ACTIVE");
  // A 503 counts as offline, so the decision falls back to the status stored at login: ACTIVE
  // connects, and EXPIRED is refused below.
  w.service().Answer("GET", "/api/me", FakeReply::JSON(503, "{}"));
  ASSERT_TRUE(w.app->Connect());
  EXPECT_EQ(w.vpn.Starts().size(), 1u);

  // Offline with a stored account that is not active: still refused.
  w.LogIn("EXPIRED");
  auto r = w.app->Connect();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "out_of_plan");
}

TEST_F(CommandsTest, ConnectReportsAFailedApplyWithItsCause) {
  struct Case {
    std::string name;
    std::function<void()> prepare;
    std::string want;
    // Tunnel starts the case adds per round: 1 when the configuration is built and the tunnel
    // refuses it, 0 when building fails first.
    std::size_t starts;
  };
  const std::vector<Case> cases = {
      {"the tunnel does not come up",
       [&] { w.vpn.FailStarts(base::Error::New("the tunnel did not come up")); },
       "Could not connect: the tunnel did not come up", 1},
      // The rule-set folder cannot be made where a file lies: no configuration, so the tunnel is not asked.
      {"the configuration cannot be built",
       [&] {
         // Clears the failure left by the previous case, so only the blocked folder makes this
         // case fail.
         w.vpn.FailStarts(std::nullopt);
         std::filesystem::remove_all(w.core.env.DataDir + "/rulesets");
         // A plain file under the folder's name makes creating the folder fail with the path in
         // the message.
         std::ofstream(w.core.env.DataDir + "/rulesets") << "x";
       },
       "Could not connect: mkdir " + w.core.env.DataDir + "/rulesets: ", 0},
  };
  w.core.InstallList(2);
  w.LogIn();
  w.service().Answer("GET", "/api/me", FakeReply::JSON(200, meAnswer("ACTIVE")));
  for (const Case& c : cases) {
    for (const bool wasConnected : {false, true}) {
      c.prepare();
      ASSERT_TRUE(w.core.core().UpdateState([&](core::State& s) { s.WasConnected = wasConnected; }).result);
      // The loop runs four rounds on one App, so counts are compared against values taken before
      // each call.
      const std::size_t starts = w.vpn.Starts().size();
      const std::size_t views = w.window->Count("view");
      auto r = w.app->Connect();
      ASSERT_FALSE(r) << c.name;
      // Only the prefix is compared: the text after the path comes from the system and is not
      // fixed here.
      EXPECT_THAT(r.error().text(), StartsWith(c.want)) << c.name;
      EXPECT_EQ(w.vpn.Starts().size(), starts + c.starts) << c.name;
      EXPECT_EQ(w.State().WasConnected, wasConnected) << c.name;
      const std::vector<json::Value> seen = w.window->Values("view");
      // A failed connect still sends exactly two views, preparing true then false, so the screens
      // never stay in preparing.
      ASSERT_EQ(seen.size(), views + 2) << c.name;
      EXPECT_EQ(seen[views]["preparing"], true) << c.name;
      EXPECT_EQ(seen[views + 1]["preparing"], false) << c.name;
    }
  }
}

TEST_F(CommandsTest, LoginResultOfEachOutcome) {
  struct Case {
    std::string name;
    base::Result<void> err;
    std::string want;
  };
  // Builds an account refusal: a message plus an optional list of devices in use. An empty list
  // and no list give different answers below.
  const auto refusal = [](std::string message, std::optional<std::vector<std::string>> names) {
    core::AccountError e;
    e.Message = std::move(message);
    e.InUse = std::move(names);
    return core::accountErrorOf(e);
  };
  // With device names the result carries only "inUse". An empty list gives "{}", while no list
  // falls back to the message as "error".
  const base::Error inUse = refusal("too many", std::vector<std::string>{"Box", "Laptop"});
  const base::Error inUseNoNames = refusal("too many", std::vector<std::string>{});
  const base::Error refused = refusal("wrong password", std::nullopt);
  const std::vector<Case> cases = {
      {"device limit", inUse, R"({"inUse":["Box","Laptop"]})"},
      {"device limit without names", inUseNoNames, "{}"},
      {"refusal", refused, R"({"error":"wrong password"})"},
      {"wrapped refusal", base::Error::Wrap("login: ", refused), R"({"error":"wrong password"})"},
      {"no answer", core::errCouldNotReach,
       R"({"error":"Could not reach the Calvimere server. Check your internet and try again."})"},
      {"settings not written", base::Error::New("open /x: permission denied"),
       R"({"error":"Could not reach the Calvimere server. Check your internet and try again."})"},
  };
  // loginResult finds the account error even inside a wrap. Any other error, such as a settings
  // write failure, is shown as the could-not-reach text.
  for (const Case& c : cases) EXPECT_EQ(json::Write(toJSON(w.app->loginResult(c.err))), c.want) << c.name;
}

TEST_F(CommandsTest, LogInStoresTheLoginAndChecksInTheBackground) {
  w.core.InstallList(2);
  w.service().Answer("POST", "/api/login",
                     FakeReply::JSON(200, R"({"token":"t1","email":"me@example.com","status":"ACTIVE"})"));
  // The third argument true asks the service to replace the oldest device, as
  // "replace_oldest":true in the request body.
  const LoginResult r = w.app->LogIn("me@example.com", "pw", true);
  ASSERT_TRUE(r.view);
  EXPECT_TRUE(r.view->LoggedIn);
  EXPECT_TRUE(r.inUse.empty());
  EXPECT_TRUE(r.error.empty());
  // The check that the login starts may already have asked the service: pick the login out of the requests.
  const auto requests = w.service().Requests();
  const auto login = std::find_if(requests.begin(), requests.end(),
                                  [](const testing::FakeRequest& q) { return q.path == "/api/login"; });
  ASSERT_NE(login, requests.end());
  EXPECT_THAT(login->body, HasSubstr(R"("email":"me@example.com","password":"pw","replace_oldest":true)"));
  // The background check after a login asks for the account.
  EXPECT_TRUE(eventually([&] { return w.service().Count("/api/me") >= 1; }));
}

// CheckApproval answers "waiting", "approved" or "offline", and each call sends one view before it
// returns. A 401 and having no login both count as "approved".
TEST_F(CommandsTest, CheckApprovalAnswersAndSendsTheViewFirst) {
  struct Case {
    std::string name;
    bool login;
    FakeReply reply;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"waiting", true, FakeReply::JSON(200, meAnswer("WAITING")), "waiting"},
      {"approved", true, FakeReply::JSON(200, meAnswer("ACTIVE")), "approved"},
      {"no longer accepted", true, FakeReply::JSON(401, R"({"error":"expired"})"), "approved"},
      {"no login", false, FakeReply::JSON(200, meAnswer("WAITING")), "approved"},
      {"unreachable", true, FakeReply::JSON(503, "{}"), "offline"},
  };
  w.core.InstallList(2);
  for (const Case& c : cases) {
    // Only the "no login" case skips storing a WAITING login.
    if (c.login) w.LogIn("WAITING");
    w.service().Answer("GET", "/api/me", c.reply);
    const std::size_t views = w.window->Count("view");
    EXPECT_EQ(w.app->CheckApproval(), c.want) << c.name;
    EXPECT_EQ(w.window->Count("view"), views + 1) << c.name;
    // Narrows the check to the "approved" case, whose view must carry the ACTIVE status from the
    // answer.
    if (c.want == "approved" && c.login && c.name == "approved") {
      EXPECT_EQ(w.window->Values("view").back()["account"]["status"], "ACTIVE");
    }
  }
}

TEST_F(CommandsTest, LogOutStopsForgetsAndKeepsTheChoices) {
  w.core.InstallList(2);
  w.LogIn();
  // A check leaves a release on offer.
  w.service().Answer("GET", "/api/me", FakeReply::JSON(200, meAnswer("ACTIVE")));
  w.service().Answer("GET", "/api/messages", FakeReply::JSON(200, R"({"messages":[],"latest_id":0})"));
  // A newer release (version_code 200) with a 64-character hex digest, so the check leaves
  // View().Update set before the logout.
  w.service().Answer("GET", "/api/app/latest",
                     FakeReply::JSON(200, R"({"version_code":200,"version_name":"2.0","sha256":")" +
                                              std::string(64, 'a') + R"(","size":5,"platform":"linux-x64"})"));
  w.app->checkEverything();
  ASSERT_TRUE(w.app->View().value().Update);
  ASSERT_TRUE(w.core.core()
                  .UpdateState([](core::State& s) {
                    s.Selected = "own:Tokyo";
                    s.AllForeign = true;
                    s.AlwaysVPN = std::vector<std::string>{"a"};
                  })
                  .result);
  // The tunnel reports started, so the logout must stop it: Stops is expected to be 1.
  w.vpn.SetStatus(engine::statusStarted);
  // LogOut returns its view instead of emitting one, so the event count must not change.
  const std::size_t events = w.window->Events().size();
  const View v = w.app->LogOut().value();
  EXPECT_FALSE(v.LoggedIn);
  EXPECT_FALSE(v.Account);
  EXPECT_FALSE(v.Update);
  EXPECT_EQ(v.Status, "stopped");
  EXPECT_EQ(w.vpn.Stops(), 1);
  EXPECT_EQ(w.window->Events().size(), events);
  const core::State st = w.State();
  // Only the token is forgotten; the selected server, AllForeign and AlwaysVPN choices survive the
  // logout.
  EXPECT_EQ(st.Token, "");
  EXPECT_EQ(st.Selected, "own:Tokyo");
  EXPECT_TRUE(st.AllForeign);
  EXPECT_EQ(st.AlwaysVPN, std::vector<std::string>{"a"});
}

TEST_F(CommandsTest, DisconnectStopsAndForgetsTheTunnel) {
  // Disconnect must clear a stored WasConnected and stop a started tunnel without sending any
  // event to the window.
  ASSERT_TRUE(w.core.core().UpdateState([](core::State& s) { s.WasConnected = true; }).result);
  w.vpn.SetStatus(engine::statusStarted);
  w.app->Disconnect();
  EXPECT_EQ(w.vpn.Stops(), 1);
  EXPECT_FALSE(w.State().WasConnected);
  EXPECT_TRUE(w.window->Events().empty());
}

TEST_F(CommandsTest, ChoicesStoreSendTheViewAndReapplyOnlyWhileRunning) {
  w.app->Select("own:Nowhere");
  EXPECT_EQ(w.State().Selected, "own:Nowhere");
  ASSERT_EQ(w.window->Count("view"), 1u);
  EXPECT_EQ(w.window->Values("view")[0]["selected"], "own:Nowhere");
  w.app->SetAllForeign(true);
  EXPECT_TRUE(w.State().AllForeign);
  EXPECT_EQ(w.window->Values("view")[1]["allForeign"], true);
  // Stopped and stopping do not count as running, so neither reapply may start the tunnel.
  for (const auto& status : {engine::statusStopped, engine::statusStopping}) {
    w.vpn.SetStatus(status);
    w.app->reapply();
  }
  w.app.reset();  // waits for the re-apply tasks
  EXPECT_TRUE(w.vpn.Starts().empty());

  // A new App on the same world. Starting counts as running, so a choice made now must hand a
  // configuration to the tunnel.
  w.Make();
  w.app->startup(w.window);
  w.vpn.SetStatus(engine::statusStarting);
  w.app->Select("");
  EXPECT_TRUE(w.vpn.WaitForStarts(1));
  EXPECT_EQ(w.State().Selected, "");
}

TEST_F(CommandsTest, AFailedReapplyReachesTheScreensAsAnError) {
  w.vpn.SetStatus(engine::statusStarted);
  // The tunnel is running and its next start fails, so reapply reports the failure as one "error"
  // event with the "Could not connect: " prefix.
  w.vpn.FailStarts(base::Error::New("helper gone"));
  w.app->reapply();
  EXPECT_EQ(w.window->Values("error"), std::vector<json::Value>{"Could not connect: helper gone"});
}

TEST_F(CommandsTest, RefreshServersOnlyWhileStopped) {
  // While the tunnel runs, RefreshServers succeeds without doing anything visible: no event at
  // all.
  w.vpn.SetStatus(engine::statusStarted);
  EXPECT_TRUE(w.app->RefreshServers());
  EXPECT_TRUE(w.window->Events().empty());

  w.vpn.SetStatus(engine::statusStopped);
  EXPECT_TRUE(w.app->RefreshServers());
  std::vector<bool> refreshing;
  // Stopped: the refresh sends a view marked refreshing, then one with the mark cleared.
  for (const json::Value& v : w.window->Values("view")) refreshing.push_back(v["refreshing"].get<bool>());
  EXPECT_EQ(refreshing, (std::vector<bool>{true, false}));
}

}  // namespace
}  // namespace calvimere::app::test
