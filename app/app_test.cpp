// The view model: its JSON bytes, what it is built from, and when events reach the window.
#include "app/app.h"

#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/fixture_test.h"
#include "base/json.h"

namespace calvimere::app::test {
namespace {

namespace json = base::json;

// Pins the exact bytes of the view's JSON. The Tokyo entry has an empty code and zero servers, so
// both keys are left out of it; the second entry has both and keeps them. The account and the
// release are unset and come out as null. Non-ASCII text and "</script>" are written as given.
TEST(ViewJSONTest, KeysInDeclaredOrderWithNullsAndLeftOutKeys) {
  View v;
  v.Version = "1.0.0-100";
  v.Status = "stopped";
  v.Platform = "linux";
  v.Support = "help@example.com";
  v.Locations = {{.ID = "own:Tokyo", .Name = "Tokyo", .Code = "", .Own = true, .Servers = 0, .PingMs = -1,
                  .Selected = true},
                 {.ID = "own:Ōsaka", .Name = "Ōsaka </script>", .Code = "jp", .Own = false, .Servers = 3,
                  .PingMs = 12, .Selected = false}};
  EXPECT_EQ(json::Write(toJSON(v)),
            R"({"version":"1.0.0-100","loggedIn":false,"account":null,"status":"stopped","preparing":false,)"
            R"("refreshing":false,"selected":"","allForeign":false,"locations":[{"id":"own:Tokyo","name":"Tokyo",)"
            R"("own":true,"pingMs":-1,"selected":true},{"id":"own:Ōsaka","name":"Ōsaka </script>","code":"jp",)"
            R"("own":false,"servers":3,"pingMs":12,"selected":false}],"hasOwn":false,"unread":0,"update":null,)"
            R"("updating":false,"admin":false,"portable":false,"autoConnect":false,"platform":"linux",)"
            R"("support":"help@example.com","shop":true,"vpnGate":true})");

  // The record also carries a code and a token. The expected account object ends after
  // "max_devices", so the account writer emits only those seven keys.
  v.Account = core::AccountInfo{.Email = "me@example.com", .Status = "ACTIVE", .UsedBytes = 1, .LimitBytes = 2,
                                .ExpiresAt = 3, .Devices = 1, .MaxDevices = 2, .Code = "SECRETCODE12",
                                .Token = "secret-token"};
  v.Update = core::AppRelease{.VersionCode = 101, .VersionName = "1.0.1", .Notes = "n", .SHA256 = "ab", .Size = 5,
                              .Platform = "linux-x64"};
  // An empty location list is still written, as "[]", unlike the left-out keys of a location.
  v.Locations.clear();
  const std::string text = json::Write(toJSON(v));
  EXPECT_THAT(text, ::testing::HasSubstr(
                        R"("account":{"email":"me@example.com","status":"ACTIVE","used_bytes":1,"limit_bytes":2,)"
                        R"("expires_at":3,"devices":1,"max_devices":2},)"));
  EXPECT_THAT(text, ::testing::HasSubstr(R"("locations":[],)"));
  EXPECT_THAT(text, ::testing::HasSubstr(R"("update":{"version_code":101,"version_name":"1.0.1","notes":"n",)"
                                         R"("sha256":"ab","size":5,"platform":"linux-x64"},)"));
  // The code and the token never reach the page.
  EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("SECRET")));
  EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("secret-token")));
}

// toJSON writes each key only when it is set, so an empty result is "{}". The one-key rule holds
// here because each case sets a single member.
TEST(ViewJSONTest, LoginResultHasAtMostOneKey) {
  EXPECT_EQ(json::Write(toJSON(LoginResult{})), "{}");
  EXPECT_EQ(json::Write(toJSON(LoginResult{.view = std::nullopt, .inUse = {"Box", "Laptop"}, .error = ""})),
            R"({"inUse":["Box","Laptop"]})");
  EXPECT_EQ(json::Write(toJSON(LoginResult{.view = std::nullopt, .inUse = {}, .error = "wrong password"})),
            R"({"error":"wrong password"})");
  const std::string withView = json::Write(toJSON(LoginResult{.view = View{}, .inUse = {}, .error = ""}));
  // rfind at position 0 is a prefix test, so "view" must be the first key and "version" the first
  // key inside it.
  EXPECT_EQ(withView.rfind(R"({"view":{"version":)", 0), 0u) << withView;
}

// With runBackground false, the startup calls in these tests start no background loop, so nothing
// changes the state between the reads.
class ViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    w.options.runBackground = false;
    w.Make();
  }
  json::Value view() { return toJSON(w.app->View().value()); }
  AppWorld w;
};

// loggedIn is derived only from a non-empty stored token. The account is copied from the stored
// state independently of it.
TEST_F(ViewTest, LoginAndAccountComeFromTheStoredSettings) {
  json::Value v = view();
  EXPECT_EQ(v["loggedIn"], false);
  EXPECT_TRUE(v["account"].is_null());
  EXPECT_EQ(v["version"], "1.0.0-100");
  EXPECT_EQ(v["platform"], "linux");
  EXPECT_EQ(v["status"], "stopped");

  // An account stored without a token is still shown.
  core::AccountInfo stored;
  stored.Email = "a@b.example";
  ASSERT_TRUE(w.core.core().UpdateState([&](core::State& s) { s.Account = stored; }).result);
  v = view();
  EXPECT_EQ(v["loggedIn"], false);
  EXPECT_EQ(v["account"]["email"], "a@b.example");

  w.LogIn();
  // The status is read from the engine each time View runs, so a change appears in the next view
  // without any event.
  w.vpn.SetStatus(engine::statusStarting);
  v = view();
  EXPECT_EQ(v["loggedIn"], true);
  EXPECT_EQ(v["account"]["status"], "ACTIVE");
  EXPECT_EQ(v["status"], "starting");
}

// The locations come from core_.OwnServers(), one entry per own server, each with ping -1 and no
// code.
TEST_F(ViewTest, LocationsFollowTheListAndTheStoredSelection) {
  // The built-in list's one location until a list comes.
  EXPECT_EQ(json::Write(view()["locations"]),
            R"([{"id":"own:Tokyo","name":"Tokyo","own":true,"pingMs":-1,"selected":false}])");
  EXPECT_EQ(view()["hasOwn"], true);

  // Three links, two of them named Tokyo, give only two locations, in first-seen order.
  w.core.InstallList(2, {testing::VLESSLink("127.0.0.1", "Tokyo"), testing::VLESSLink("127.0.0.2", "Berlin"),
                         testing::VLESSLink("127.0.0.3", "Tokyo")});
  ASSERT_TRUE(w.core.core().UpdateState([](core::State& s) { s.Selected = "own:Berlin"; }).result);
  json::Value v = view();
  EXPECT_EQ(v["hasOwn"], true);
  EXPECT_EQ(json::Write(v["locations"]),
            R"([{"id":"own:Tokyo","name":"Tokyo","own":true,"pingMs":-1,"selected":false},)"
            R"({"id":"own:Berlin","name":"Berlin","own":true,"pingMs":-1,"selected":true}])");

  // A selection that no location has is still shown, and marks nothing.
  ASSERT_TRUE(w.core.core().UpdateState([](core::State& s) { s.Selected = "own:berlin"; }).result);
  // The selection is compared with each ID by exact string equality, so "own:berlin" matches no
  // entry, while the view still reports the stored value.
  v = view();
  EXPECT_EQ(v["selected"], "own:berlin");
  for (const auto& l : v["locations"]) EXPECT_EQ(l["selected"], false);
}

// Unread counts messages whose Read flag is false. Here IDs 3 and 1 are unread, giving 2.
TEST_F(ViewTest, UnreadCountsMessagesWithoutTheReadMark) {
  ASSERT_TRUE(w.core.core().updateInbox([](std::vector<core::StoredMessage>) {
    return std::vector<core::StoredMessage>{
        {.ID = 3, .Title = "c", .Body = "", .CreatedAt = 0, .Read = false},
        {.ID = 2, .Title = "b", .Body = "", .CreatedAt = 0, .Read = true},
        {.ID = 1, .Title = "a", .Body = "", .CreatedAt = 0, .Read = false},
    };
  }));
  EXPECT_EQ(view()["unread"], 2);
}

// AutoConnect is ConnectOnStart && startsWithComputer(). The && short-circuits, so the
// start-at-login entry is checked only when the stored flag is on. That is why looks is 0 for both
// flag-off cases and 1 otherwise.
TEST_F(ViewTest, AutoConnectNeedsTheFlagAndTheEntryAndLooksOnlyWithTheFlag) {
  struct Case {
    bool flag, entry, want;
    int looks;
  };
  for (const Case c : {Case{false, false, false, 0}, Case{false, true, false, 0}, Case{true, false, false, 1},
                       Case{true, true, true, 1}}) {
    ASSERT_TRUE(w.core.core().UpdateState([&](core::State& s) { s.ConnectOnStart = c.flag; }).result);
    {
      std::lock_guard l(w.record->mu);
      w.record->entry = c.entry;
      w.record->entryLooks = 0;
    }
    EXPECT_EQ(view()["autoConnect"], c.want) << c.flag << c.entry;
    std::lock_guard l(w.record->mu);
    EXPECT_EQ(w.record->entryLooks, c.looks) << c.flag << c.entry;
  }
}

// Admin and portable are asked of the desktop functions on every View call. The two opposite pairs
// show that each key follows its own function.
TEST_F(ViewTest, DesktopFactsAndRemoteSettingsDefaults) {
  for (const auto& [admin, portable] : {std::pair{true, false}, std::pair{false, true}}) {
    {
      std::lock_guard l(w.record->mu);
      w.record->admin = admin;
      w.record->portable = portable;
    }
    const json::Value v = view();
    EXPECT_EQ(v["admin"], admin);
    EXPECT_EQ(v["portable"], portable);
  }
  const json::Value v = view();
  // No remote settings: the built-in support address, and both switches on.
  EXPECT_EQ(v["support"], core::defaultAppConfig().SupportEmail);
  EXPECT_EQ(v["shop"], true);
  EXPECT_EQ(v["vpnGate"], true);
}

// ShopOn and VPNGateOn treat an unset switch as on, so only an explicit false turns one off. For
// example, {false, unset} gives shop false and vpnGate true.
TEST_F(ViewTest, ShopAndVPNGateFollowTheRemoteSwitches) {
  struct Case {
    std::optional<bool> shop, vpnGate;
    bool wantShop, wantVPNGate;
  };
  for (const Case c : {Case{std::nullopt, std::nullopt, true, true}, Case{false, std::nullopt, false, true},
                       Case{std::nullopt, false, true, false}, Case{true, true, true, true}}) {
    core::ServerListData list = *w.core.core().list().Current();
    list.Config.Shop = c.shop;
    list.Config.VPNGate = c.vpnGate;
    w.core.core().list().set(list);
    const json::Value v = view();
    EXPECT_EQ(v["shop"], c.wantShop) << c.shop.value_or(true) << c.vpnGate.value_or(true);
    EXPECT_EQ(v["vpnGate"], c.wantVPNGate) << c.shop.value_or(true) << c.vpnGate.value_or(true);
  }
}

// Before startup, context() returns no window. emit returns before it builds a view, and showError
// and secondStart send nothing, so the entry is never checked.
TEST_F(ViewTest, EventsWaitForTheWindow) {
  // With connect-on-start stored, building a view looks at the start-at-login entry: before the window no view is
  // built at all.
  ASSERT_TRUE(w.core.core().UpdateState([](core::State& s) { s.ConnectOnStart = true; }).result);
  w.app->emit();
  w.app->showError("lost");
  w.app->secondStart();
  {
    std::lock_guard l(w.record->mu);
    EXPECT_EQ(w.record->entryLooks, 0);
  }
  w.app->startup(w.window);
  // startup itself sends no event to the recording window.
  EXPECT_TRUE(w.window->Events().empty());

  w.app->emit();
  w.app->showError("lost");
  w.app->secondStart();
  // Once the window is kept, each call reaches it. There is one view, the error text is sent as a
  // plain string, and secondStart asks to unminimise before it asks to show.
  EXPECT_EQ(w.window->Count("view"), 1u);
  EXPECT_EQ(w.window->Values("error"), std::vector<json::Value>{"lost"});
  EXPECT_EQ(w.window->Requests(), (std::vector<std::string>{"unminimise", "show"}));
}

}  // namespace
}  // namespace calvimere::app::test

namespace calvimere::app::test {
namespace {

// Each bound method is rendered as its name, its argument types and its result type. The list is
// sorted, so the order of the Method chain does not matter. Result<void> shows as "void" and bool
// as "boolean". None of the program's own methods, such as startup or emit, appear.
TEST(BindingsTest, ThePageReachesExactlyTheBoundMethods) {
  const shell::Bindings<App> bindings = AppBindings();
  std::vector<std::string> names;
  for (const shell::MethodDesc& m : bindings.description().methods) {
    std::string line = m.name + "(";
    for (std::size_t i = 0; i < m.argTypes.size(); ++i) line += (i > 0 ? ", " : "") + m.argTypes[i];
    names.push_back(line + ") " + m.resultType);
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{
                       "Apps() AppChoice[]",
                       "CheckApproval() string",
                       "Connect() void",
                       "Disconnect() void",
                       "Inbox() StoredMessage[]",
                       "LogIn(string, string, boolean) LoginResult",
                       "LogOut() View",
                       "MarkAllRead() void",
                       "Open(string) void",
                       "Pings() LocationPing[]",
                       "RefreshServers() void",
                       "Select(string) void",
                       "SendSupport(string, boolean) void",
                       "SetAllForeign(boolean) void",
                       "SetApp(string, string) void",
                       "SetAutoConnect(boolean) void",
                       "ShopEmail(string) void",
                       "SignUp(string, string) LoginResult",
                       "StartUpdate() void",
                       "Usage() UsageView",
                       "View() View",
                   }));
}

// Goes through the bound object as the page would. A failing command comes back as an error
// carrying the command's text, here outOfPlan.
TEST(BindingsTest, AnErrorRejectsTheCallWithItsText) {
  AppWorld w;
  w.options.runBackground = false;
  w.Make();
  w.core.InstallList(2);
  w.LogIn("EXPIRED");
  w.service().Answer("GET", "/api/me", FakeReply::JSON(200, R"({"email":"me@example.com","status":"EXPIRED"})"));
  const shell::BoundObject bound = AppBindings().Bind(w.app);
  // The call takes an empty JSON array because Connect has no parameters.
  auto r = bound.Call("Connect", base::json::Value::array());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "out_of_plan");
  // After the refused Connect, View still answers, and it shows the account status as EXPIRED.
  auto view = bound.Call("View", base::json::Value::array());
  ASSERT_TRUE(view);
  EXPECT_EQ((*view)["account"]["status"], "EXPIRED");
}

}  // namespace
}  // namespace calvimere::app::test
