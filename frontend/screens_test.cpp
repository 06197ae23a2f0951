// The screen choice, the home screen, the login and sign-up form and the waiting screen of the real page, run in
// the window shell under Xvfb against a fake program object.
#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "frontend/testapp/harness.h"
#include "frontend/testapp/window.h"

namespace calvimere::frontend::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Which screen is on the page: the element that only that screen has.
std::string ScreenOf(Screens& s) {
  if (s.Query("#email").is_object()) return "login";
  if (s.Query("#checkAgain").is_object()) return "waiting";
  if (s.Query("#connect").is_object()) return "home";
  return s.Drive({{"what", "state"}})["app"] == "" ? "empty" : "other";
}

TEST(ScreensTest, ScreenChoiceFollowsTheView) {
  json waiting = HomeView();
  waiting["account"]["status"] = "WAITING";
  json waitingNoOwn = With(waiting, {{"hasOwn", false}, {"locations", json::array()}});
  struct Case {
    const char* name;
    json view;
    std::string screen;
  };
  // The login form is left alone by views while it is on the page, so it comes last.
  const Case cases[] = {
      {"active account", HomeView(), "home"},
      {"waiting for approval", waiting, "waiting"},
      {"no own servers, logged out", With(LoginView(), {{"hasOwn", false}}), "home"},
      {"no own servers, waiting account", waitingNoOwn, "home"},
      {"root on linux", With(HomeView(), {{"admin", true}}), "home"},
      {"logged out", LoginView(), "login"},
  };
  Screens s(HomeView());
  for (const auto& c : cases) {
    s.EmitView(c.view);
    EXPECT_EQ(ScreenOf(s), c.screen) << c.name;
  }
  // On linux the root flag selects no warning: the home screen reads the same either way.
  s.EmitView(HomeView());
  json plain = s.State()["app"];
  s.EmitView(With(HomeView(), {{"admin", true}}));
  EXPECT_EQ(s.State()["app"], plain);
}


TEST(ScreensTest, BeforeTheFirstViewTheScreenIsEmpty) {
  Screens s(nullptr, false);
  EXPECT_NE(s.WaitCall("View", 1, 60s), nullptr);  // asked, and not answered yet
  json st = s.State();
  EXPECT_EQ(st["hasView"], false);
  EXPECT_EQ(st["app"], "");
  s.SetView(HomeView());
  EXPECT_EQ(s.Eventually([&] { return json(ScreenOf(s)); }, "home"), "home");
}

TEST(ScreensTest, StartUpWaitsFiveSecondsForTheBindings) {
  struct Case {
    const char* name;
    Clock::duration late;
    bool drawn;
  };
  // Start-up looks for the bindings for 5 seconds, then goes on, fails at their first use and draws nothing.
  const Case cases[] = {{"within the wait", 2s, true}, {"after it", 6s, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Screens s(HomeView(), true, "test-nobind.html");
    std::this_thread::sleep_for(c.late);
    ASSERT_EQ(s.Drive({{"what", "bind"}}), true);
    EXPECT_EQ(s.Eventually([&] { return json(!s.Calls("View").empty()); }, c.drawn, c.drawn ? 10s : 1s), c.drawn);
    s.EmitView(HomeView());
    EXPECT_EQ(s.Eventually([&] { return json(ScreenOf(s)); }, c.drawn ? "home" : "empty", c.drawn ? 10s : 500ms),
              c.drawn ? "home" : "empty");
    EXPECT_EQ(s.State()["hasView"], c.drawn);
  }
}

TEST(ScreensTest, ConnectButtonFollowsStatus) {
  struct Case {
    std::string status;
    bool preparing;
    std::string label, line;
    bool disabled, busy, on, hint, canLogOut;
  };
  const Case cases[] = {
      {"stopped", false, "Connect", "Not connected", false, false, false, false, true},
      {"stopped", true, "Disconnect", "Finding the best server…", true, true, false, false, false},
      {"starting", false, "Disconnect", "Connecting…", false, true, false, false, false},
      {"started", false, "Disconnect", "Connected", false, false, true, true, false},
      {"stopping", false, "Disconnect", "Disconnecting…", true, true, false, false, false},
  };
  Screens s(HomeView());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status + (c.preparing ? " preparing" : ""));
    s.EmitView(With(HomeView(), {{"status", c.status}, {"preparing", c.preparing}}));
    json b = s.Query("#connect");
    ASSERT_TRUE(b.is_object());
    EXPECT_EQ(b["text"], c.label);
    EXPECT_EQ(b["label"], c.label);
    EXPECT_EQ(b["disabled"], c.disabled);
    auto has = [&](const std::string& cls) {
      for (const auto& x : b["classes"]) {
        if (x == cls) return true;
      }
      return false;
    };
    EXPECT_EQ(has("busy"), c.busy);
    EXPECT_EQ(has("on"), c.on);
    EXPECT_EQ(s.Text("#statusLine"), c.line);
    EXPECT_EQ(s.Query("#hint").is_object(), c.hint);
    json logout = s.Query("#logout");
    EXPECT_EQ(logout["disabled"], !c.canLogOut);
    EXPECT_EQ(logout["title"], c.canLogOut ? json(nullptr) : json("Disconnect first"));
  }
  // A click connects when stopped and disconnects when started or starting.
  s.EmitView(HomeView());
  s.Click("#connect");
  EXPECT_NE(s.WaitCall("Connect"), nullptr);
  for (const char* status : {"started", "starting"}) {
    s.EmitView(With(HomeView(), {{"status", status}}));
    s.Click("#connect");
  }
  EXPECT_NE(s.WaitCall("Disconnect", 2), nullptr);
  EXPECT_EQ(s.Calls("Connect").size(), 1u);
}

TEST(ScreensTest, ConnectRefusalsAndErrorEvents) {
  json expired = HomeView();
  expired["account"]["status"] = "EXPIRED";
  Screens s(expired);
  // out_of_plan opens the buy dialog, titled by the account's status, not the error dialog.
  s.Answer("Connect", Fail("out_of_plan"));
  s.Click("#connect");
  EXPECT_EQ(s.Eventually([&] { return json(s.Sheet()); }, "outOfPlan"), "outOfPlan");
  EXPECT_EQ(s.Text(".dialog h2"), "Your access has ended");
  EXPECT_EQ(s.Text("#dialogText"),
            "Buy a plan to keep using Calvimere VPN. You pay with WeChat Pay on our website, and the app tells you as "
            "soon as your plan is added.");
  s.Click("#dialogOK");
  EXPECT_EQ(s.WaitCall("Open"), json::array({"shop"}));
  EXPECT_EQ(s.Sheet(), "");
  // Without the shop: a plain notice with the support address.
  s.EmitView(With(expired, {{"shop", false}}));
  s.Answer("Connect", Fail("out_of_plan"));
  s.Click("#connect");
  EXPECT_EQ(s.Eventually([&] { return json(s.Sheet()); }, "outOfPlan"), "outOfPlan");
  EXPECT_EQ(s.Text("#dialogText"),
            "Your plan has ended. To keep using Calvimere VPN, contact us at help@calvimere.example.");
  s.Click("#dialogOK");
  // Any other refusal and the "error" event reach the error dialog without a leading "Error:".
  struct Case {
    const char* name;
    std::function<void()> cause;
    std::string kept;   // the dialog's message
    std::string shown;  // its text on the page, white space collapsed
  };
  const Case cases[] = {
      {"connect refused", [&] { s.Answer("Connect", Fail("Error:  Could not connect: no route")); s.Click("#connect"); },
       "Could not connect: no route", "Could not connect: no route"},
      {"error event", [&] { s.Emit("error", "Error: Could not connect: <b>tunnel</b> failed"); },
       "Could not connect: <b>tunnel</b> failed", "Could not connect: <b>tunnel</b> failed"},
      {"error event without prefix", [&] { s.Emit("error", "The helper\nstopped"); }, "The helper\nstopped", "The helper stopped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.cause();
    EXPECT_EQ(s.Eventually([&] { return json(s.Sheet()); }, "error"), "error");
    EXPECT_EQ(s.State()["sheetData"]["message"], c.kept);
    EXPECT_EQ(s.Text("#dialogText"), c.shown);
    EXPECT_EQ(s.All(".dialog b").size(), 0u) << "the text reached the page as markup";
    s.Click("#dialogOK");
    EXPECT_EQ(s.Sheet(), "");
  }
}

TEST(ScreensTest, AccountDetailText) {
  struct Case {
    const char* name;
    json account;
    std::string detail;  // "" when there is no detail line
    bool danger;
  };
  const Case cases[] = {
      {"no limits",
       json::parse(R"({"email":"a@b.cn","status":"ACTIVE","used_bytes":5,"limit_bytes":0,"expires_at":0,"devices":1,"max_devices":1})"),
       "No data limit", false},
      {"over the limit",
       json::parse(R"({"email":"a@b.cn","status":"ACTIVE","used_bytes":6000000000,"limit_bytes":5000000000,"expires_at":0,"devices":1,"max_devices":1})"),
       "0.0 GB left of 5.0 GB", false},
      {"devices",
       json::parse(R"({"email":"a@b.cn","status":"ACTIVE","used_bytes":2500000000,"limit_bytes":10000000000,"expires_at":0,"devices":2,"max_devices":3})"),
       "7.5 GB left of 10.0 GB · 2 of 3 devices", false},
      {"used up",
       json::parse(R"({"email":"a@b.cn","status":"DATA_USED_UP","used_bytes":0,"limit_bytes":0,"expires_at":0,"devices":1,"max_devices":1})"),
       "Your data has run out", true},
      {"blocked",
       json::parse(R"({"email":"a@b.cn","status":"DISABLED","used_bytes":0,"limit_bytes":0,"expires_at":0,"devices":1,"max_devices":1})"),
       "Your account is blocked", true},
      {"unknown status",
       json::parse(R"({"email":"a@b.cn","status":"SOMETHING","used_bytes":0,"limit_bytes":0,"expires_at":0,"devices":1,"max_devices":1})"),
       "", true},
  };
  Screens s(HomeView());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    s.EmitView(With(HomeView(), {{"account", c.account}}));
    EXPECT_EQ(s.Text("#accountEmail"), "a@b.cn");
    json d = s.Query("#accountDetail");
    if (c.detail.empty()) {
      EXPECT_TRUE(d.is_null());
      continue;
    }
    ASSERT_TRUE(d.is_object());
    EXPECT_EQ(d["text"], c.detail);
    EXPECT_EQ(std::find(d["classes"].begin(), d["classes"].end(), "danger") != d["classes"].end(), c.danger);
  }
  // An expiry date sits between the amount and the devices.
  json dated = HomeView();
  dated["account"]["expires_at"] = 1790000000;
  dated["account"]["max_devices"] = 2;
  s.EmitView(dated);
  std::string text = s.Text("#accountDetail");
  EXPECT_THAT(text, ::testing::StartsWith("No data limit · until "));
  EXPECT_THAT(text, ::testing::EndsWith(" · 1 of 2 devices"));
  EXPECT_THAT(text, HasSubstr("2026"));
}

TEST(ScreensTest, HomeRowsFollowTheView) {
  Screens s(HomeView());
  // Automatic until a location is marked selected; a stored id that names no location stays automatic.
  EXPECT_EQ(s.Text("#server .title"), "Automatic");
  EXPECT_EQ(s.Text("#server .sub"), "Picks the fastest working server for you");
  json picked = HomeView();
  picked["selected"] = "own:Frankfurt";
  picked["locations"][1]["selected"] = true;
  s.EmitView(picked);
  EXPECT_EQ(s.Text("#server .title"), "Frankfurt");
  EXPECT_TRUE(s.Query("#server .sub").is_null());
  // The all-foreign switch sends the opposite of the view.
  EXPECT_EQ(s.Text("#allForeign .sub"), "Only blocked sites use the VPN. Turn on if a site does not load.");
  s.Click("#allForeign");
  EXPECT_EQ(s.WaitCall("SetAllForeign"), json::array({true}));
  s.EmitView(With(HomeView(), {{"allForeign", true}}));
  EXPECT_EQ(s.Query("#allForeign")["ariaChecked"], "true");
  EXPECT_EQ(s.Text("#allForeign .sub"), "Every site outside China uses the VPN. Uses more data.");
  s.Click("#allForeign");
  EXPECT_EQ(s.WaitCall("SetAllForeign", 2), json::array({false}));
  // Unread badge, Buy only with an account and the shop, the update banner.
  EXPECT_TRUE(s.Query("#unread").is_null());
  EXPECT_TRUE(s.Query("#buy").is_object());
  EXPECT_TRUE(s.Query("#banner").is_null());
  json update = json::parse(R"({"version_code":1002700,"version_name":"1.0.1","notes":"Faster start","sha256":"ab","size":9,"platform":"linux"})");
  s.EmitView(With(HomeView(), {{"unread", 4}, {"shop", false}, {"update", update}, {"updating", true}}));
  EXPECT_EQ(s.Text("#unread"), "4");
  EXPECT_TRUE(s.Query("#buy").is_null());
  EXPECT_EQ(s.Text("#banner b"), "A new version is ready (1.0.1)");
  EXPECT_EQ(s.Text("#banner .notes"), "Faster start");
  EXPECT_EQ(s.Query("#update")["disabled"], true);
  s.EmitView(With(HomeView(), {{"account", nullptr}}));
  EXPECT_TRUE(s.Query("#buy").is_null());
  EXPECT_EQ(s.Text("#accountEmail"), "");
  // Without own servers: no switch, no account row, the volunteer notice while the switch allows it.
  json gate = With(HomeView(), {{"hasOwn", false}, {"locations", json::array()}});
  s.EmitView(gate);
  EXPECT_TRUE(s.Query("#allForeign").is_null());
  EXPECT_TRUE(s.Query("#messages").is_null());
  EXPECT_EQ(s.Text("#vpnGate"),
            "Free servers from VPN Gate, run by volunteers. They can be slow and do not work in mainland China.");
  s.EmitView(With(gate, {{"vpnGate", false}}));
  EXPECT_TRUE(s.Query("#vpnGate").is_null());
  // The bell opens the messages and marks them read.
  s.EmitView(HomeView());
  s.Answer("Inbox", Value(json::array()));
  s.Click("#messages");
  EXPECT_NE(s.WaitCall("MarkAllRead"), nullptr);
  EXPECT_EQ(s.Sheet(), "inbox");
}

const std::string background = "srgb(246,247,249)";

// The shipped page as it is (no test driver): it loads its script and style sheet and paints the palette.
TEST(ScreensTest, ShippedPagePaintsTheHomeScreen) {
  Screens s(HomeView(), false, "index.html");
  ASSERT_NE(s.WaitCall("View", 1, 60s), nullptr);
  Window w(s);
  auto pixels = [&] {
    std::string shot = w.Shot("home");
    // The page's background beside the content, and the connect button away from its icon.
    return json(shot.empty() ? "" : Window::Pixels(shot, {{3, 200}, {150, 237}}));
  };
  EXPECT_EQ(s.Eventually(pixels, background + " srgb(238,241,245)", 30s), background + " srgb(238,241,245)");
  s.Emit("view", With(HomeView(), {{"status", "started"}}));
  EXPECT_EQ(s.Eventually(pixels, background + " srgb(31,111,235)", 30s), background + " srgb(31,111,235)");
}

// Home with an update offered and the login form after a refusal, at the window's first and smallest sizes: at the
// first size the home screen shows everything without scrolling; a form taller than the window scrolls; nothing is
// cut off, nothing overlaps, nothing shrinks below its text, and the offered version stays on one line.
TEST(ScreensTest, NothingIsCutOffOrOverlaps) {
  json update = json::parse(R"({"version_code":1002700,"version_name":"1.0.1-1002700","notes":"Faster start",
                                "sha256":"ab","size":9,"platform":"linux"})");
  json offered = With(HomeView(), {{"update", update}});
  json connected = With(offered, {{"status", "started"}});  // with the line on data that may have run out
  connected["account"] = json::parse(R"({"email":"alexandra.konstantinopoulou@example.com","status":"ACTIVE",
    "used_bytes":1000000000,"limit_bytes":50000000000,"expires_at":1790000000,"devices":2,"max_devices":3})");
  json usedUp = offered;
  usedUp["account"]["status"] = "DATA_USED_UP";
  json small = offered;
  small["account"]["email"] = "ann.konstantinou@example.com";
  enum Fit { kInWindow, kScrolls };
  struct Case {
    const char* name;
    json view;
    int width, height;
    Fit fit;
  };
  const Case cases[] = {
      {"home, connected, a long e-mail and every detail", connected, 440, 680, kInWindow},
      {"home, data used up", usedUp, 440, 680, kInWindow},
      {"home at the smallest size", small, 380, 560, kScrolls},
      {"login after a refused sign-up", LoginView(), 440, 680, kScrolls},
      {"login after a refused sign-up at the smallest size", LoginView(), 380, 560, kScrolls},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Screens s(c.view);
    Window w(s);
    w.Resize(c.width, c.height);
    json size = {{"width", c.width}, {"height", c.height}};
    auto drawnSize = [&] {
      json l = s.Drive({{"what", "layout"}, {"sel", "#app"}, {"blocks", "main > *"}});
      return json({{"width", l["width"]}, {"height", l["height"]}});
    };
    ASSERT_EQ(s.Eventually(drawnSize, size), size);
    bool login = c.view["loggedIn"] == false;
    if (login) {
      s.Answer("SignUp", Value({{"error", "This e-mail is already registered"}}));
      s.Type("#email", "ann@mail.com");
      s.Type("#password", "secret1");
      s.Type("#password2", "secret1");
      s.Click("#submit");
      ASSERT_EQ(s.Eventually([&] { return json(s.Query("#loginError").is_object()); }, true), true);
    } else {
      EXPECT_EQ(s.Text("#banner b"), "A new version is ready (1.0.1-1002700)");
    }
    json layout = s.Drive({{"what", "layout"}, {"sel", "#app"}, {"blocks", "main > *"}, {"fit", c.fit == kInWindow},
                           {"unbroken", "1.0.1-1002700"}});
    EXPECT_THAT(layout["faults"], ::testing::IsEmpty()) << layout["faults"];
    json main = s.Query("main");
    EXPECT_EQ(main["scrollHeight"].get<int>() > main["clientHeight"].get<int>(), c.fit == kScrolls)
        << main["scrollHeight"] << " drawn in " << main["clientHeight"];
    // The screenshot agrees: the e-mail's help line keeps to itself above the password's label; the account row
    // ends inside the window, with only the page's background below it.
    if (login) {
      json help = s.Query("#emailHelp")["box"];
      json label = s.Query(".field:nth-of-type(2)")["box"];
      auto between = [&] {
        std::string shot = w.Shot("login");
        return json(shot.empty() ? "" : Window::Colours(shot, help[0], help[3].get<int>() + 1, help[2], label[1]));
      };
      EXPECT_EQ(s.Eventually(between, "1 " + background, 30s), "1 " + background);
    } else if (c.fit == kInWindow) {
      json row = s.Query("#app .account-row")["box"];
      int bottom = row[3];
      auto end = [&] {
        std::string shot = w.Shot("home");
        if (shot.empty()) return json("");
        return json(Window::Pixels(shot, {{(row[0].get<int>() + row[2].get<int>()) / 2, bottom - 4}}) + " " +
                    Window::Colours(shot, row[0], bottom + 2, row[2], c.height));
      };
      std::string want = "srgb(255,255,255) 1 " + background;
      EXPECT_EQ(s.Eventually(end, want, 30s), want);
    }
  }
  // Over the smallest window, a dialog with a text taller than the window stays inside it: the text scrolls and the
  // button stays in view.
  Screens s(HomeView());
  Window w(s);
  w.Resize(380, 560);
  ASSERT_EQ(s.Eventually([&] { return s.Drive({{"what", "layout"}, {"sel", "#app"}})["height"]; }, 560), 560);
  std::string text;
  for (int i = 1; i <= 60; ++i) text += "Line " + std::to_string(i) + " of what went wrong\n";
  s.Emit("error", text);
  ASSERT_EQ(s.Eventually([&] { return json(s.Sheet()); }, "error"), "error");
  json dialog = s.Drive({{"what", "layout"}, {"sel", "#layer"}, {"blocks", ".dialog > *"}, {"fit", true}});
  EXPECT_THAT(dialog["faults"], ::testing::IsEmpty()) << dialog["faults"];
  json shown = s.Query("#dialogText");
  EXPECT_GT(shown["scrollHeight"].get<int>(), shown["clientHeight"].get<int>());
  // The keyboard reaches the text and scrolls it to its end.
  auto lastShown = [&] {
    json lines = s.Drive({{"what", "lines"}, {"sel", "#dialogText"}});
    return lines[lines.size() - 1]["shown"];
  };
  EXPECT_EQ(lastShown(), false);
  s.Keys({"Tab"});
  EXPECT_EQ(s.Focused(), "#dialogText");
  s.Keys({"End"});
  EXPECT_EQ(s.Eventually(lastShown, true), true) << "End did not bring the text's end into view";
}
// Whole texts at the window's first and smallest sizes: the account row and the log-out question show the e-mail
// whole, wrapped only before its "@" and its dots (never after a hyphen), and the release notes can be read whole, from the keyboard too: Shift+Tab from
// "Update" reaches them and End brings their last line into view.
TEST(ScreensTest, WholeTextsAtBothSizes) {
  std::string notes;
  for (int i = 1; i < 12; ++i) notes += "Line " + std::to_string(i) + ": what changed\n";
  notes += "Line 12: the end";
  json update = {{"version_code", 2}, {"version_name", "1.0.1"}, {"notes", notes}, {"sha256", ""}, {"size", 1},
                 {"platform", "linux"}};
  const std::string emails[] = {"ann.konstantinou@example.com", "alexandra.konstantinopoulou@mail.example.com",
                                "maximilian.alexander.konstantinopoulou@university.example.co.uk",
                                "ann.konstantinou@support-department.example.com"};
  const std::pair<int, int> sizes[] = {{440, 680}, {380, 560}};
  for (const auto& [width, height] : sizes) {
    SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
    json v = With(HomeView(), {{"update", update}});
    Screens s(v);
    Window w(s);
    w.Resize(width, height);
    json size = {width, height};
    ASSERT_EQ(s.Eventually([&] { json l = s.Drive({{"what", "layout"}, {"sel", "#app"}}); return json({l["width"], l["height"]}); }, size), size);
    for (const auto& email : emails) {
      SCOPED_TRACE(email);
      v["account"]["email"] = email;
      s.EmitView(v);
      s.Scroll("main", 10000);
      // In the account row and in the log-out question; a line of the question may also start with the address.
      const std::pair<std::string, std::string> places[] = {{"#accountEmail", email},
                                                            {"#dialogText", "Log out of " + email + "?"}};
      for (const auto& [sel, text] : places) {
        SCOPED_TRACE(sel);
        if (sel == "#dialogText") s.Click("#logout");
        std::string whole;
        for (const auto& line : s.Drive({{"what", "lines"}, {"sel", sel}})) {
          std::string part = line["text"];
          EXPECT_TRUE(line["shown"]) << "\"" << part << "\" at " << line["box"] << " is cut off";
          // A part too long for a line of its own breaks where it must, which only the parts here without a hyphen
          // never need.
          if (!whole.empty() && part.rfind(email.substr(0, 8), 0) != 0 && email.find('-') == std::string::npos) {
            EXPECT_THAT("@.", HasSubstr(part.substr(0, 1))) << "a line starts inside a word: " << part;
          }
          EXPECT_NE(part.front(), '-') << "a line starts at a hyphen: " << part;
          EXPECT_NE(part.back(), '-') << "a line ends at a hyphen: " << part;
          whole += part;
        }
        std::string spaced = text;
        std::erase(spaced, ' ');
        std::erase(whole, ' ');
        EXPECT_EQ(whole, spaced);
        if (sel == "#dialogText") {  // the account row's text cannot be selected
          EXPECT_EQ(s.Drive({{"what", "copy"}, {"sel", sel}}), text) << "a copy is not the address as it is";
        }
      }
      s.Key("document", "Escape");
    }
    s.Focus("#update");
    s.Keys({"shift+Tab"});
    EXPECT_EQ(s.Focused(), "#notes");
    auto notesRead = [&] {
      json lines = s.Drive({{"what", "lines"}, {"sel", "#notes"}});
      std::string whole;
      for (const auto& line : lines) whole += line["text"].get<std::string>() + "\n";
      return json({whole, lines[0]["shown"], lines[lines.size() - 1]["shown"]});
    };
    EXPECT_EQ(notesRead()[0], notes + "\n");
    EXPECT_EQ(notesRead()[1], true) << "the first line is in view";
    s.Keys({"End"});
    EXPECT_EQ(s.Eventually([&] { return notesRead()[2]; }, true), true) << "End did not bring the last line into view";
  }
}

// A view redraws the home screen where the user left it: scrolled as it was, the focus on the same control.
TEST(ScreensTest, ViewsKeepTheHomeScreenWhereItWas) {
  json update = json::parse(R"({"version_code":2,"version_name":"1.0.1","notes":"","sha256":"","size":1,"platform":"linux"})");
  json v = With(HomeView(), {{"update", update}});
  Screens s(v);
  Window w(s);
  w.Resize(380, 560);
  ASSERT_EQ(s.Eventually([&] { return json(s.Query("main")["scrollHeight"] > s.Query("main")["clientHeight"]); }, true),
            true);
  json end = s.Scroll("main", 10000);
  ASSERT_GT(end.get<int>(), 0);
  s.Focus("#allForeign");
  s.EmitView(With(v, {{"allForeign", true}}));
  json row = s.Query("#allForeign");
  EXPECT_EQ(row["ariaChecked"], "true");
  EXPECT_EQ(row["focused"], true);
  EXPECT_EQ(s.Query("main")["scrollTop"], end);
}

}  // namespace
}  // namespace calvimere::frontend::testing
