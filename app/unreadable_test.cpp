// Settings that could not be read: every operation and decision that reads them answers the read's failure or the
// settings last read or written whole, writes nothing and reports no success.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/app.h"
#include "app/fixture_test.h"
#include "base/files.h"
#include "core/service/account_request.h"
#include "core/state/inbox.h"
#include "core/testsupport/syscall_fault_test.h"
#include "core/testsupport/fixture_test.h"

namespace calvimere::app::test {
namespace {

namespace fs = std::filesystem;
using core::State;

// The body served for /api/app/latest. It describes the same release, with the same hash and size
// 5, as the AppRelease that the DownloadApp case asks for.
const std::string release = R"({"version_code":200,"version_name":"2.0","sha256":")" + std::string(64, 'a') +
                            R"(","size":5,"platform":"linux-x64"})";

// Settings with a login and a choice in every field a decision reads.
State stored() {
  // Every field a decision may read is set, so an operation that fell back to defaults instead of
  // the kept settings shows up. For example, "own:Tokyo" is looked for in the view and the report,
  // and the token "tok" in the read-marking request.
  State s;
  s.Selected = "own:Tokyo";
  s.AccessCode = "ABCDEFGHJKMN";
  s.Token = "tok";
  s.Account = core::AccountInfo{.Email = "me@example.com", .Status = "ACTIVE", .UsedBytes = 1, .LimitBytes = 2,
                                .ExpiresAt = 3, .Devices = 1, .MaxDevices = 2, .Code = "", .Token = ""};
  s.AllForeign = true;
  s.LastMessageID = 4;
  s.AlwaysVPN = std::vector<std::string>{"Foo"};
  s.ConnectOnStart = true;
  s.WasConnected = true;
  return s;
}

// Makes the settings file fail: at open (a link to itself) or at read (a link to this process's memory, whose
// first page is not mapped).
void breakSettings(const std::string& path, const std::string& where) {
  // The old file is removed because create_symlink fails on an existing path. For "open" the link
  // holds only its own file name, so it resolves to itself and opening it fails.
  fs::remove(path);
  fs::create_symlink(where == "open" ? fs::path(path).filename().string() : std::string("/proc/self/mem"), path);
}

// Builds an App over settings and an inbox written before the core exists. It then reads the
// settings once while they are still whole when `kept` asks for it.
struct World {
  explicit World(bool kept, const std::vector<std::string>& args = {})
      : w([](core::test::CoreWorld& c) {
          // Written before the core exists, so that it has read nothing unless the case reads first.
          ASSERT_TRUE(base::MakeDirs(c.env.DataDir).ok());
          core::test::writeFile(c.env.DataDir + "/settings.json", core::encodeState(stored()));
          core::test::writeFile(c.env.DataDir + "/inbox.json",
                    core::encodeInbox({{.ID = 4, .Title = "t", .Body = "b", .CreatedAt = 1, .Read = false}}));
        }) {
    w.options.runBackground = false;
    // Addresses are recorded instead of opened, so the Open case can count and inspect them.
    w.options.desktop.openURL = [this](const std::string& a) -> base::Result<void> {
      opened.push_back(a);
      return base::Ok();
    };
    w.core.InstallList(2);
    w.Make(args);
    // This read, done while the file is still whole, is what gives the core settings "last read
    // whole". Without it the case runs with none kept.
    if (kept) {
      EXPECT_TRUE(w.core.core().State());
    }
  }

  AppWorld w;
  std::vector<std::string> opened;
};

// Each case runs four times: with and without settings kept, and with the file failing at open and
// at read.
TEST(UnreadableSettingsTest, NoOperationDecidesOnSettingsThatCouldNotBeRead) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    // Runs the operation with the settings failing; checks its answer. `kept`: the settings were read whole before.
    std::function<void(World&, bool kept, const std::string& tag)> run;
    // Only /api/ paths other than the server-list ones are checked against this list; an empty
    // list allows none.
    std::vector<std::string> allowed;  // account paths the operation may still ask
  };
  const std::vector<Case> cases = {
      {"Config", {},
       [](World& t, bool, const std::string& tag) {
         // Fails even with settings kept, and the error names the settings file.
         auto c = t.w.core.core().Config("");
         ASSERT_FALSE(c) << tag;
         EXPECT_NE(c.error().text().find("settings.json"), std::string::npos) << tag << c.error().text();
       },
       {}},
      {"RefreshAccount", {},
       [](World& t, bool, const std::string& tag) {
         // Answers "offline" rather than a refreshed account, and no account path may be asked.
         EXPECT_EQ(t.w.core.core().RefreshAccount(core::test::within(std::chrono::seconds(10))).result, "offline")
             << tag;
       },
       {}},
      {"LogIn", {},
       [](World& t, bool, const std::string& tag) {
         // The service would accept the login, and /api/login may be asked. Still, the answer must
         // carry no view and the offline text.
         t.w.service().Answer("POST", "/api/login",
                              FakeReply::JSON(200, R"({"email":"me@example.com","status":"ACTIVE","token":"new"})"));
         const LoginResult r = t.w.app->LogIn("me@example.com", "pw", false);
         EXPECT_FALSE(r.view) << tag;
         EXPECT_EQ(r.error, offlineText) << tag;
       },
       {"/api/login"}},
      {"Usage", {},
       [](World& t, bool, const std::string& tag) {
         // The reply is ready, yet /api/usage is not among the allowed paths, so the view must
         // come back empty with the offline text.
         t.w.service().Answer("GET", "/api/usage", FakeReply::JSON(200, R"({"days":[]})"));
         const UsageView u = t.w.app->Usage();
         EXPECT_FALSE(u.days) << tag;
         EXPECT_EQ(u.error, offlineText) << tag;
       },
       {}},
      {"Support", {},
       [](World& t, bool, const std::string& tag) {
         t.w.service().Answer("POST", "/api/support", FakeReply::JSON(200, "{}"));
         EXPECT_FALSE(t.w.app->SendSupport("hello", false)) << tag;
       },
       {}},
      {"CheckMessages", {},
       [](World& t, bool, const std::string& tag) {
         t.w.service().Answer("GET", "/api/messages",
                              FakeReply::JSON(200, R"({"messages":[{"id":9,"title":"x"}],"latest_id":9})"));
         EXPECT_FALSE(t.w.core.core().CheckMessages(core::test::within(std::chrono::seconds(10)))) << tag;
       },
       {}},
      {"MarkAllRead", {},
       [](World& t, bool kept, const std::string& tag) {
         t.w.service().Answer("POST", "/api/messages/read", FakeReply::JSON(200, "{}"));
         // The inbox file is read before marking, so the none-kept branch can show it is
         // unchanged.
         const std::string before = core::test::readFile(t.w.core.core().inboxPath());
         t.w.app->MarkAllRead();
         t.w.core.core().waitForTasks();
         // waitForTasks lets the background report finish before its request is counted.
         if (kept) {  // marked, and reported with the login last read
           EXPECT_TRUE(t.w.core.core().Inbox().at(0).Read) << tag;
           auto sent = t.w.service().Requests();
           ASSERT_EQ(t.w.service().Count("/api/messages/read"), 1u) << tag;
           EXPECT_EQ(sent.back().Header("Authorization").value_or(""), "Bearer tok") << tag;
         } else {  // nothing marked that would go unreported
           EXPECT_EQ(core::test::readFile(t.w.core.core().inboxPath()), before) << tag;
         }
       },
       {"/api/messages/read"}},
      {"DownloadApp", {},
       [](World& t, bool, const std::string& tag) {
         // Neither the file nor its ".part" may exist, so no partial download is left behind.
         t.w.service().Answer("GET", "/api/app/download", FakeReply::Text(200, "hello"));
         const std::string dest = t.w.core.env.DataDir + "/download";
         const core::AppRelease r{.VersionCode = 200, .VersionName = "2.0", .Notes = "",
                                  .SHA256 = std::string(64, 'a'), .Size = 5, .Platform = "linux-x64"};
         EXPECT_FALSE(t.w.core.core().DownloadApp(core::test::within(std::chrono::seconds(10)), r, dest)) << tag;
         EXPECT_FALSE(fs::exists(dest)) << tag;
         EXPECT_FALSE(fs::exists(dest + ".part")) << tag;
       },
       {}},
      {"LatestApp", {},
       [](World& t, bool, const std::string& tag) {
         t.w.service().Answer("GET", "/api/app/latest", FakeReply::JSON(200, release));
         // A failed check, not one that found no release.
         EXPECT_FALSE(t.w.core.core().LatestApp(core::test::within(std::chrono::seconds(10)))) << tag;
       },
       {}},
      {"ForgetLogin", {},
       [](World& t, bool, const std::string& tag) {
         // Logging out fails and the inbox file stays as it was, so no login is forgotten on
         // settings that could not be read.
         const std::string inbox = core::test::readFile(t.w.core.core().inboxPath());
         EXPECT_FALSE(t.w.app->LogOut()) << tag;
         t.w.core.core().waitForTasks();
         EXPECT_EQ(core::test::readFile(t.w.core.core().inboxPath()), inbox) << tag;
       },
       {}},
      {"start-up", {"--autostart"},
       [](World& t, bool, const std::string& tag) {
         // The case's args include "--autostart". Exactly one error must reach the window, and
         // rfind(..., 0) == 0 checks that it begins with couldNotConnect.
         t.w.app->startup(t.w.window);
         ASSERT_TRUE(eventually([&] { return t.w.window->Count("error") == 1; })) << tag;
         EXPECT_EQ(t.w.window->Values("error")[0].get<std::string>().rfind(couldNotConnect, 0), 0u) << tag;
       },
       {}},
      {"background check", {},
       [](World& t, bool kept, const std::string& tag) {
         t.w.app->startup(t.w.window);
         // No Stops means no log-out was taken. Only when settings were kept does exactly one
         // view, still logged in, reach the window.
         t.w.app->checkEverything();
         EXPECT_EQ(t.w.vpn.Stops(), 0) << tag;  // no log-out taken from settings that could not be read
         const auto views = t.w.window->Values("view");
         if (kept) {
           ASSERT_EQ(views.size(), 1u) << tag;
           EXPECT_EQ(views[0]["loggedIn"], true) << tag;
         } else {
           EXPECT_TRUE(views.empty()) << tag;
         }
       },
       {}},
      {"Connect", {},
       [](World& t, bool, const std::string& tag) {
         auto r = t.w.app->Connect();
         ASSERT_FALSE(r) << tag;
         EXPECT_EQ(r.error().text().rfind(couldNotConnect, 0), 0u) << tag << r.error().text();
       },
       {}},
      {"re-apply", {},
       [](World& t, bool, const std::string& tag) {
         // With the tunnel reported as started, the AllForeign change makes the App apply its
         // choices again, and that must fail with couldNotConnect.
         t.w.vpn.SetStatus(engine::statusStarted);
         t.w.app->startup(t.w.window);
         t.w.app->SetAllForeign(false);
         ASSERT_TRUE(eventually([&] { return t.w.window->Count("error") == 1; })) << tag;
         EXPECT_EQ(t.w.window->Values("error")[0].get<std::string>().rfind(couldNotConnect, 0), 0u) << tag;
       },
       {}},
      {"server-list change", {},
       [](World& t, bool, const std::string& tag) {
         t.w.vpn.SetStatus(engine::statusStarted);
         t.w.app->startup(t.w.window);
         // Every mirror serves list version 3. The refresh reads no settings and succeeds; the
         // re-apply it triggers on the running tunnel must fail instead.
         const std::string v3 = t.w.core.world.Envelope(3);
         for (int m = 1; m <= 5; ++m) {
           t.w.service().Answer("GET", "/mirror/" + std::to_string(m) + "/servers.json", FakeReply::JSON(200, v3));
         }
         ASSERT_TRUE(t.w.core.core().RefreshServerList(core::test::within(std::chrono::seconds(10)), false)) << tag;
         ASSERT_TRUE(eventually([&] { return t.w.window->Count("error") == 1; })) << tag;
         EXPECT_EQ(t.w.window->Values("error")[0].get<std::string>().rfind(couldNotConnect, 0), 0u) << tag;
       },
       {}},
      {"view", {},
       [](World& t, bool kept, const std::string& tag) {
         // The view is answered from the kept settings, or not at all when none were kept.
         auto v = t.w.app->View();
         ASSERT_EQ(static_cast<bool>(v), kept) << tag;
         if (!kept) return;
         EXPECT_TRUE(v->LoggedIn) << tag;
         EXPECT_EQ(v->Selected, "own:Tokyo") << tag;
         EXPECT_TRUE(v->AllForeign) << tag;
         ASSERT_TRUE(v->Account) << tag;
         EXPECT_EQ(v->Account->Email, "me@example.com") << tag;
       },
       {}},
      {"CheckApproval", {},
       [](World& t, bool, const std::string& tag) { EXPECT_EQ(t.w.app->CheckApproval(), "offline") << tag; }, {}},
      {"Apps", {},
       [](World& t, bool kept, const std::string& tag) {
         auto apps = t.w.app->Apps();
         ASSERT_EQ(static_cast<bool>(apps), kept) << tag;
         if (!kept) return;
         ASSERT_EQ(apps->size(), 1u) << tag;
         EXPECT_EQ((*apps)[0].choice, "always") << tag;
       },
       {}},
      {"Open", {},
       [](World& t, bool kept, const std::string& tag) {
         // The devices address gets its "?email=" from the kept account, with "@" escaped as %40.
         t.w.app->Open("devices");
         ASSERT_EQ(t.opened.size(), kept ? 1u : 0u) << tag;
         if (!kept) return;
         EXPECT_NE(t.opened[0].find("?email=me%40example.com"), std::string::npos) << tag;
       },
       {}},
      {"report", {},
       [](World& t, bool kept, const std::string& tag) {
         // The report shows the selected location only from kept settings, and a "Settings: " line
         // only when none were kept.
         const std::string r = t.w.core.core().DiagnosticReport(core::test::within(std::chrono::seconds(10)), true, "");
         EXPECT_EQ(r.find("Location: own:Tokyo") != std::string::npos, kept) << tag << r;
         EXPECT_EQ(r.find("Settings: ") != std::string::npos, !kept) << tag << r;
       },
       {}},
  };
  for (const Case& c : cases) {
    for (const bool kept : {false, true}) {
      for (const std::string where : {"open", "read"}) {
        const std::string tag = c.name + (kept ? ", kept" : ", none kept") + ", at " + where;
        World t(kept, c.args);
        const std::string path = t.w.core.settingsPath();
        // Broken after World is built, so a `kept` read has already happened on the whole file.
        breakSettings(path, where);
        // The link text is recorded so the end can show that the same link is still there.
        const std::string link = fs::read_symlink(path).string();
        // Requests made while building the world are cleared so they don't count against
        // `allowed`.
        t.w.service().ClearRequests();
        c.run(t, kept, tag);
        // The App is dropped and the core's tasks are awaited before checking, so late writes or
        // requests are caught too.
        t.w.app.reset();  // its tasks have ended
        t.w.core.core().waitForTasks();
        // No tunnel came up from settings that could not be read.
        EXPECT_TRUE(t.w.vpn.Starts().empty()) << tag;
        // Nothing was written in place of the settings, and the service heard only what the case allows.
        struct stat st {};
        // lstat looks at the link itself, without following it, so a regular file written in its
        // place would fail the S_ISLNK check.
        ASSERT_EQ(::lstat(path.c_str(), &st), 0) << tag;
        EXPECT_TRUE(S_ISLNK(st.st_mode)) << tag;
        EXPECT_EQ(fs::read_symlink(path).string(), link) << tag;
        for (const auto& r : t.w.service().Requests()) {
          // The list refresh reads no settings.
          if (!r.path.starts_with("/api/") || r.path == "/api/servers" || r.path == "/api/vpn/servers") continue;
          EXPECT_NE(std::find(c.allowed.begin(), c.allowed.end(), r.path), c.allowed.end())
              << tag << ": asked " << r.path;
        }
      }
    }
  }
}

// The last whole settings are the ones written last, not only the ones read.
TEST(UnreadableSettingsTest, TheSettingsKeptAreTheLastWrittenWhole) {
  // The core has read nothing yet, so the Osaka update below is the only whole settings it has.
  World t(false);
  ASSERT_TRUE(t.w.core.core().UpdateState([](State& s) { s.Selected = "own:Osaka"; }).result);
  breakSettings(t.w.core.settingsPath(), "read");
  auto v = t.w.app->View();
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Selected, "own:Osaka");
  // A failed change is no settings written: the ones kept stay.
  EXPECT_FALSE(t.w.core.core().UpdateState([](State& s) { s.Selected = "own:Kyoto"; }).result);
  EXPECT_EQ(t.w.app->View()->Selected, "own:Osaka");
  // Also when the file read and only the write failed.
  fs::remove(t.w.core.settingsPath());
  ASSERT_TRUE(t.w.core.core().UpdateState([](State& s) { s.Selected = "own:Nara"; }).result);
  // Runs in a child process, so the injected sync failure stays out of this process. Each step
  // returns its own code, so `rc` tells which check failed, and 10 means the failure could not be
  // injected.
  const int rc = core::test::inChild([&] {
    // With syncing failing with EIO, the Kyoto write fails even though its read works, so the View
    // must still show Nara.
    if (!core::test::failCalls(core::test::failing::syncing, EIO)) return 10;
    if (t.w.core.core().UpdateState([](State& s) { s.Selected = "own:Kyoto"; }).result) return 1;
    breakSettings(t.w.core.settingsPath(), "read");
    auto shown = t.w.app->View();
    if (!shown) return 2;
    return shown->Selected == "own:Nara" ? 0 : 3;
  });
  EXPECT_EQ(rc, 0);
}

}  // namespace
}  // namespace calvimere::app::test
