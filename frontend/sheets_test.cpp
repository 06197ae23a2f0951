// The sheets and dialogs over the screens of the real page against a fake program object.
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "frontend/testapp/harness.h"

namespace calvimere::frontend::testing {
namespace {

using ::testing::HasSubstr;

// Joins the "text" field of each element the selector matches, in the order All returns them, with
// "|" between. Titles Automatic, Tokyo and Frankfurt give "Automatic|Tokyo|Frankfurt", and no
// match gives "".
std::string Texts(Screens& s, const std::string& sel) {
  std::string out;
  for (const auto& e : s.All(sel)) out += (out.empty() ? "" : "|") + e["text"].get<std::string>();
  return out;
}

// Each case is opened twice, once tried with Escape and once with a press on the scrim. The flags
// say whether that way should close it, and a sheet left open is then shut with its own close
// button.
TEST(SheetsTest, OpeningAndClosing) {
  struct Case {
    std::string name, opener, title;
    // Whether Escape, or a press on the scrim outside the sheet, is expected to close it. Support
    // ignores the outside press, and updating ignores both.
    bool escapeCloses, outsideCloses;
  };
  const Case cases[] = {
      {"picker", "#server", "Choose a server", true, true},
      {"about", "#about", "About", true, true},
      {"inbox", "#messages", "Messages", true, true},
      {"usage", "#usage", "Data use", true, true},
      {"support", "#about-support", "Contact support", true, false},
      {"apps", "#about-apps", "Apps and the VPN", true, true},
      {"autoConnect", "#about-auto", "Start at login and connect", true, true},
      {"logout", "#logout", "", true, true},
      {"updating", "#update", "Downloading the update…", false, false},
  };
  // An offered update, so the home view shows the #update button that opens the updating dialog.
  json update = json::parse(R"({"version_code":2,"version_name":"1.0.1","notes":"","sha256":"","size":1,"platform":"linux"})");
  Screens s(With(HomeView(), {{"update", update}}));
  // Inbox, data use and apps ask the program for their content when they open. Forty answers
  // apiece are more than the openings below use.
  for (int i = 0; i < 40; ++i) {
    s.Answer("Inbox", Value(json::array()));
    s.Answer("Usage", Value({{"days", nullptr}}));
    s.Answer("Apps", Value(json::array()));
  }
  // The held StartUpdate is released only at the end of the test, so the updating dialog is still
  // open for the final button count.
  s.Answer("StartUpdate", Value(nullptr, true));  // held: the program would quit
  // The dialogs that open from outside a button of their own close the same ways.
  struct Dialog {
    std::string name;
    std::function<void()> open;
  };
  // Dialogs with no opener button of their own. The error dialog comes from an "error" event, and
  // the out-of-plan dialog from a Connect call refused with "out_of_plan".
  const Dialog dialogs[] = {
      {"error", [&] { s.Emit("error", "Could not connect: no route"); }},
      {"outOfPlan", [&] { s.Answer("Connect", Fail("out_of_plan")); s.Click("#connect"); }},
  };
  for (const auto& d : dialogs) {
    SCOPED_TRACE(d.name);
    // On pass 0 the dialog is closed with Escape, and on pass 1 with a press on the scrim. Both
    // ways must close these dialogs, and each pass opens the dialog again.
    for (int how = 0; how < 2; ++how) {
      d.open();
      // Waits until the open sheet reads as the dialog's name, since the out-of-plan dialog
      // appears only once the Connect answer comes back.
      ASSERT_EQ(s.Eventually([&] { return json(s.Sheet()); }, d.name), d.name);
      // The frame carries the alertdialog role, not the plain dialog role.
      EXPECT_EQ(s.Query("#layer [role]")["role"], "alertdialog");
      // A press inside the box must leave the dialog open, so the close that follows is the one
      // under test.
      s.Press("#layer section");
      EXPECT_EQ(s.Sheet(), d.name) << "a press on the box itself";
      if (how == 0) {
        s.Key("document", "Escape");
      } else {
        s.Press("#scrim");
      }
      EXPECT_EQ(s.Sheet(), "") << (how == 0 ? "Escape" : "a press outside");
    }
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int how = 0; how < 2; ++how) {
      // Openers starting with "#about-" are rows inside the about sheet, so about must be open
      // first. An rfind at position 0 is a prefix test.
      if (c.opener.rfind("#about-", 0) == 0) s.Click("#about");
      ASSERT_TRUE(s.Click(c.opener));
      ASSERT_EQ(s.Sheet(), c.name);
      // Logout has an empty title, so the heading and the frame's label are checked only for
      // sheets that have one.
      if (!c.title.empty()) {
        EXPECT_EQ(s.Text("#layer h2"), c.title);
        json frame = s.Query("#layer [role]");
        EXPECT_EQ(frame["label"], c.title);
      }
      // Logout and updating are alert dialogs; every other case is a plain dialog.
      EXPECT_EQ(s.Query("#layer [role]")["role"], c.name == "logout" || c.name == "updating" ? "alertdialog" : "dialog");
      if (how == 0) {
        s.Key("document", "Escape");
        EXPECT_EQ(s.Sheet(), c.escapeCloses ? "" : c.name) << "Escape";
      } else {
        s.Press("#scrim");
        EXPECT_EQ(s.Sheet(), c.outsideCloses ? "" : c.name) << "a press outside";
        s.Press("#layer section");  // a press on the sheet itself never closes
      }
      // A sheet still open after the try is closed with its own close button, so the next pass or
      // case starts from no sheet. Updating has no such button.
      if (s.Sheet() == c.name && c.name != "updating") {
        ASSERT_TRUE(s.Click("#sheetClose"));
        EXPECT_EQ(s.Sheet(), "");
      }
      // Updating cannot be closed here, so it is tried once. Being last in the table, it is still
      // open for the button count below.
      if (c.name == "updating") break;
    }
  }
  // The updating dialog has no buttons at all.
  EXPECT_EQ(s.All("#layer button").size(), 0u);
  // Lets the held StartUpdate call return now that the test is done with the updating dialog.
  s.Release("StartUpdate");
}

TEST(SheetsTest, PickerAndAbout) {
  json v = HomeView();
  v["selected"] = "own:Gone";  // names no current location
  Screens s(v);
  s.Click("#server");
  // Automatic comes first, then the view's locations in their order.
  EXPECT_EQ(Texts(s, "#layer .row .title"), "Automatic|Tokyo|Frankfurt");
  EXPECT_EQ(Texts(s, "#layer .row .sub"), "Picks the fastest working server for you|Calvimere server|Calvimere server");
  // With the selected id matching no location, the single tick falls on Automatic.
  EXPECT_EQ(s.All("#layer .tick").size(), 1u);
  EXPECT_TRUE(s.Query("#pick-auto .tick").is_object());
  // A view redraws the open picker.
  v["locations"][0]["selected"] = true;
  // The new view marks location 0 selected, and the open picker moves its tick there without being
  // reopened.
  s.EmitView(v);
  EXPECT_TRUE(s.Query("#pick-0 .tick").is_object());
  EXPECT_TRUE(s.Query("#pick-auto .tick").is_null());
  // Picking row 1 sends that location's id to Select and closes the picker. Picking Automatic then
  // sends an empty string as the second Select call.
  s.Click("#pick-1");
  EXPECT_EQ(s.Sheet(), "");  // closed at once
  EXPECT_EQ(s.WaitCall("Select"), json::array({"own:Frankfurt"}));
  s.Click("#server");
  s.Click("#pick-auto");
  // The count given to WaitCall picks which call's arguments are read, here the second Select.
  EXPECT_EQ(s.WaitCall("Select", 2), json::array({""}));

  // About: the head, the rows in order, and where each goes.
  s.EmitView(With(HomeView(), {{"portable", true}}));
  s.Click("#about");
  EXPECT_EQ(s.Text("#version"), "Version 1.0.0-1002670 · portable");
  EXPECT_EQ(s.Query("#layer img")["classes"], json::array({"app-icon"}));
  EXPECT_EQ(Texts(s, "#layer .row .title"),
            "Contact support|Data use|Apps and the VPN|Start at login and connect|Use on your phone or another device|"
            "Website|Privacy policy|Source code");
  EXPECT_TRUE(s.Query("#about-support .sub").is_null());
  EXPECT_EQ(s.Text("#about-auto .sub"), "Connect automatically when you sign in to your computer");
  EXPECT_EQ(s.Text("#about-website .sub"), "calvimere.example");  // the support mailbox's domain
  EXPECT_THAT(s.Text("#layer .licence"),
              HasSubstr("GPL-3.0. You may ask us for the complete source code of the version you have."));
  // Each of these rows asks the program to Open its named target and leaves about open. n counts
  // the Open calls, reaching 4 after the loop.
  const std::pair<const char*, const char*> links[] = {
      {"#about-devices", "devices"}, {"#about-website", "website"}, {"#about-privacy", "privacy"}, {"#about-source", "source"}};
  int n = 0;
  for (const auto& [row, target] : links) {
    s.Click(row);
    EXPECT_EQ(s.WaitCall("Open", ++n), json::array({target}));
    EXPECT_EQ(s.Sheet(), "about");  // stays open
  }
  // With an account, the support row opens the support sheet rather than a mail program.
  s.Click("#about-support");
  EXPECT_EQ(s.Sheet(), "support");
  // Without an account: the support address as sub-line, a click opens the mail program, no data-use row.
  s.Key("document", "Escape");
  s.EmitView(With(HomeView(), {{"account", nullptr}, {"support", "desk@mail.other.example"}}));
  s.Click("#about");
  EXPECT_EQ(s.Text("#about-support .sub"), "desk@mail.other.example");
  EXPECT_EQ(s.Text("#about-website .sub"), "mail.other.example");
  EXPECT_TRUE(s.Query("#about-usage").is_null());
  s.Click("#about-support");
  // The fifth Open call, after the four links above, names "mail".
  EXPECT_EQ(s.WaitCall("Open", ++n), json::array({"mail"}));
  EXPECT_EQ(s.Sheet(), "about");
}

TEST(SheetsTest, Inbox) {
  Screens s(With(HomeView(), {{"unread", 1}}));
  // The true second argument holds this answer until Release, so the spinner can be seen while the
  // sheet waits.
  s.Answer("Inbox", Value(json::parse(R"([
    {"id":2,"title":"","body":"Line one\nLine two","created_at":1790000000,"read":false},
    {"id":1,"title":"Welcome","body":"","created_at":1780000000,"read":true}])"), true));
  s.Click("#messages");
  EXPECT_TRUE(s.Query("#layer .spinner").is_object());
  s.Release("Inbox");
  EXPECT_EQ(s.Eventually([&] { return json(s.All("#layer .message").size()); }, 2), 2);
  // The message with an empty title shows "Calvimere VPN" instead. Only the unread one, id 2, gets
  // the unread class.
  EXPECT_EQ(Texts(s, "#layer .message-title"), "Calvimere VPN|Welcome");
  EXPECT_EQ(Texts(s, "#layer .message-title.unread"), "Calvimere VPN");
  // Only a non-empty body gets an element, so the welcome message has none. The one body reads
  // with a space where its newline was.
  EXPECT_EQ(Texts(s, "#layer .message-body"), "Line one Line two");
  EXPECT_EQ(s.All("#layer .message-body").size(), 1u);
  // Opening the inbox leads to a MarkAllRead call to the program.
  EXPECT_NE(s.WaitCall("MarkAllRead"), nullptr);
  s.Key("document", "Escape");
  // An empty list opens the sheet with the empty-state text instead of rows.
  s.Answer("Inbox", Value(json::array()));
  s.Click("#messages");
  EXPECT_EQ(s.Eventually([&] { return json(s.Text("#layer .empty")); },
                         "No messages yet. News from Calvimere shows up here."),
            "No messages yet. News from Calvimere shows up here.");
}

TEST(SheetsTest, Usage) {
  struct Case {
    const char* name;
    json answer;
    std::string chart;  // the summary, or the error text
    // The inline style of each chart bar, in day order.
    std::vector<std::string> heights;
    // The text of the .axis element, or "" where there is none.
    std::string axis;
  };
  // Bars scale to the biggest day: 1,000,000,000 bytes is 100% and 250,000,000 is 25%, while a
  // 0-byte day still draws at 2%. The summary's today is the last day, 0.25 GB, and the 30 days
  // add up to 1.25 GB. In the tiny case, 1000 bytes shows as 0.00 GB but keeps the 2% bar.
  const Case cases[] = {
      {"days", json::parse(R"({"days":[{"day":"2026-12-14","bytes":0},{"day":"2026-12-15","bytes":1000000000},
                                       {"day":"2026-12-16","bytes":250000000}]})"),
       "Today 0.25 GB · last 30 days 1.25 GB", {"height:2%", "height:100%", "height:25%"}, "12-14Today"},
      {"a tiny day", json::parse(R"({"days":[{"day":"2026-12-15","bytes":1000000000},{"day":"2026-12-16","bytes":1000}]})"),
       "Today 0.00 GB · last 30 days 1.00 GB", {"height:100%", "height:2%"}, "12-15Today"},
      {"no days", json::parse(R"({"days":null})"), "Today 0.00 GB · last 30 days 0.00 GB", {}, ""},
      {"error", json::parse(R"({"days":null,"error":"Could not reach the Calvimere server. Check your internet and try again."})"),
       "Could not reach the Calvimere server. Check your internet and try again.", {}, ""},
  };
  Screens s(HomeView());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    s.Answer("Usage", Value(c.answer));
    s.Click("#usage");
    // An answer with an error draws the error line in place of the summary; there are then no bars
    // and no axis.
    std::string sel = c.answer.contains("error") ? "#usageError" : "#usageSummary";
    EXPECT_EQ(s.Eventually([&] { return json(s.Query(sel).is_object()); }, true), true);
    EXPECT_EQ(s.Text(sel), c.chart);
    std::vector<std::string> heights;
    for (const auto& b : s.All("#chart .bar")) heights.push_back(b["style"].get<std::string>());
    EXPECT_EQ(heights, c.heights);
    if (!c.heights.empty()) {
      // The first bar's title is its day and amount: "2026-12-14: 0.00 GB" in the first case and
      // "2026-12-15: 1.00 GB" in the second.
      json d = c.answer["days"][0];
      EXPECT_EQ(s.All("#chart .bar")[0]["title"],
                d["day"].get<std::string>() + (d["bytes"] == 0 ? ": 0.00 GB" : ": 1.00 GB"));
    }
    // The axis text runs the first day's month and day into "Today" for the last day, as
    // "12-14Today"; with no bars there is no axis.
    EXPECT_EQ(s.Query(".axis").is_object() ? s.Text(".axis") : "", c.axis);
    EXPECT_TRUE(s.Query("#testNow").is_object()) << "the answer-time part is always there";
    // Escape closes the sheet, so the next case's click opens it afresh with its own answer.
    s.Key("document", "Escape");
  }
  // Answer times: a test while stopped, and none while connected.
  s.Answer("Usage", Value({{"days", nullptr}}));
  // The pings answer is held so the busy state of the test button can be checked before Release.
  s.Answer("Pings", Value(json::parse(R"([{"name":"Tokyo","ms":42},{"name":"Frankfurt","ms":-1}])"), true));
  s.Click("#usage");
  s.Click("#testNow");
  // While the test runs, the button reads "Testing…" and is disabled until the answer comes.
  EXPECT_EQ(s.Text("#testNow"), "Testing…");
  EXPECT_EQ(s.Query("#testNow")["disabled"], true);
  s.Release("Pings");
  EXPECT_EQ(s.Eventually([&] { return json(s.Text("#testNow")); }, "Test now"), "Test now");
  // A reply of 42 shows as "42 ms". A reply of -1 shows "No answer", drawn with the danger class.
  EXPECT_EQ(Texts(s, "#layer .ping"), "Tokyo42 ms|FrankfurtNo answer");
  EXPECT_TRUE(s.Query(".ping .danger").is_object());
  s.Key("document", "Escape");
  // With status "started" the sheet shows a note instead of the test button.
  s.EmitView(With(HomeView(), {{"status", "started"}}));
  s.Answer("Usage", Value({{"days", nullptr}}));
  s.Click("#usage");
  EXPECT_EQ(s.Text("#pingNote"), "Disconnect to test the locations from your network.");
  EXPECT_TRUE(s.Query("#testNow").is_null());
}

TEST(SheetsTest, Support) {
  Screens s(HomeView());
  s.Click("#about");
  s.Click("#about-support");
  // The text box takes the focus when the sheet opens and caps input at 2000 characters.
  EXPECT_EQ(s.Query("#supportText")["focused"], true);
  EXPECT_EQ(s.Query("#supportText")["placeholder"], "Your message");
  EXPECT_EQ(s.Query("#supportText")["maxLength"], 2000);
  EXPECT_EQ(s.Query("#send")["disabled"], true);
  // Text of only spaces and a newline still counts as blank, so Send stays disabled.
  s.Type("#supportText", " \n  ");
  EXPECT_EQ(s.Query("#send")["disabled"], true) << "blank text";
  // Attach starts ticked.
  EXPECT_EQ(s.Query("#attach")["checked"], true);
  EXPECT_EQ(s.Text("#layer .muted.small"),
            "App and Linux version, connection settings and a test of each location. Never the sites you visit.");
  // A refusal keeps its text; the typed text and the cleared box survive the redraw.
  s.Answer("SendSupport", Fail("Message too long for today"));
  // The text is sent exactly as typed, leading spaces and trailing newline included. The attach
  // choice is the second argument.
  s.Type("#supportText", "  It stopped working\n");
  s.Tick("#attach", false);
  s.Click("#send");
  EXPECT_EQ(s.WaitCall("SendSupport"), json::array({"  It stopped working\n", false}));
  EXPECT_EQ(s.Eventually([&] { return json(s.Text("#supportError")); }, "Message too long for today"),
            "Message too long for today");
  EXPECT_EQ(s.Query("#supportText")["value"], "  It stopped working\n");
  EXPECT_EQ(s.Query("#attach")["checked"], false);
  // A press outside does not close it; success thanks the user.
  s.Press("#scrim");
  EXPECT_EQ(s.Sheet(), "support");
  // A held success, so the sending state can be checked before the answer arrives.
  s.Answer("SendSupport", Value(nullptr, true));
  s.Tick("#attach", true);
  s.Click("#send");
  EXPECT_NE(s.WaitCall("SendSupport", 2), nullptr);
  // While sending, Send shows a spinner and is disabled, and the earlier error line is gone.
  EXPECT_TRUE(s.Query("#send .spinner").is_object());
  EXPECT_EQ(s.Query("#send")["disabled"], true);
  EXPECT_TRUE(s.Query("#supportError").is_null());
  s.Release("SendSupport");
  EXPECT_EQ(s.Eventually([&] { return json(s.Text("#supportSent")); },
                         "Thanks, we got your message. Our answer will appear in Messages."),
            "Thanks, we got your message. Our answer will appear in Messages.");
  // The done button shown with the thanks closes the sheet.
  s.Click("#supportDone");
  EXPECT_EQ(s.Sheet(), "");
  // Closed while sending: the late answer draws nothing.
  s.Click("#about");
  s.Click("#about-support");
  // A held refusal that is released only after the sheet has been closed.
  s.Answer("SendSupport", Fail("late", true));
  s.Type("#supportText", "hello");
  s.Click("#send");
  EXPECT_NE(s.WaitCall("SendSupport", 3), nullptr);
  s.Click("#sheetClose");
  s.Release("SendSupport");
  std::this_thread::sleep_for(500ms);  // the late answer arrives meanwhile
  // The layer stays empty: the late refusal neither reopens the sheet nor draws its error.
  EXPECT_EQ(s.State()["layer"], "");
  EXPECT_EQ(s.Sheet(), "");
  s.Click("#about");
  s.Click("#about-support");
  EXPECT_TRUE(s.Query("#supportError").is_null()) << "a fresh sheet starts empty";
  EXPECT_EQ(s.Query("#supportText")["value"], "");
  // The mail link under the form makes this test's first Open call, naming "mail".
  s.Click("#supportMail");
  EXPECT_EQ(s.WaitCall("Open"), json::array({"mail"}));
  EXPECT_EQ(s.Text("#supportMail"), "Or e-mail help@calvimere.example");
}

TEST(SheetsTest, Apps) {
  Screens s(HomeView());
  json list = json::parse(R"([{"name":"Steam","choice":"always","auto":"game"},
    {"name":"WeChat","choice":"auto","auto":"china"},{"name":"firefox","choice":"auto","auto":""},
    {"name":"Zoom","choice":"never","auto":""}])");
  s.Answer("Apps", Value(list));
  s.Click("#about");
  s.Click("#about-apps");
  EXPECT_EQ(s.Eventually([&] { return json(s.All("#layer .app").size()); }, 4), 4);
  // The sub-line follows the choice. For an automatic choice it also follows the auto reason:
  // "china" gives the Chinese-app text, and an empty reason gives "by the sites it opens".
  EXPECT_EQ(Texts(s, "#layer .app .sub"),
            "Always through the VPN|Automatic: Chinese app, skips the VPN|Automatic: by the sites it opens|"
            "Never through the VPN");
  // The segment marked on in each row follows that program's choice, so "auto" reads "Auto".
  EXPECT_EQ(Texts(s, "#layer .segments button.on"), "Always|Auto|Auto|Never");
  // Search: a part of a name filters; a name that nothing equals offers the typed row.
  struct Case {
    std::string search, rows;
    bool typed;
  };
  // The search keeps names containing it in any letter case. The typed row appears unless some
  // name equals the search ignoring case, so "FIRE" leaves firefox and still offers the typed row.
  // An empty search shows every row without it.
  const Case cases[] = {
      {"", "Steam|WeChat|firefox|Zoom", false},
      {"FIRE", "firefox", true},
      {"wechat", "WeChat", false},  // equal in another letter case: no typed row
      {"telegram", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.search);
    s.Type("#appSearch", c.search);
    EXPECT_EQ(Texts(s, "#layer .app:not(.typed) .title"), c.rows);
    EXPECT_EQ(s.Query("#typedRow").is_object(), c.typed);
    // Filtering redraws the list but keeps the focus in the search field.
    EXPECT_EQ(s.Query("#appSearch")["focused"], true);
  }
  // The last case leaves "telegram" in the search, which the typed row quotes.
  EXPECT_EQ(s.Text("#typedRow .title"), "Not running now? Choose for “telegram” anyway:");
  // A choice is stored, then the list read again.
  json after = list;
  // The list read after the choice includes telegram, so the typed row gives way to a real row.
  after.push_back({{"name", "telegram"}, {"choice", "never"}, {"auto", ""}});
  s.Answer("Apps", Value(after));
  s.Click("#typedRow button[data-typed=never]");
  EXPECT_EQ(s.WaitCall("SetApp"), json::array({"telegram", "never"}));
  // The choice is followed by a fresh Apps call, the second after the one made at opening.
  EXPECT_NE(s.WaitCall("Apps", 2), nullptr);
  EXPECT_EQ(s.Eventually([&] { return json(s.Query("#typedRow").is_null()); }, true), true);
  EXPECT_EQ(Texts(s, "#layer .app .title"), "telegram");
  // Set back to automatic, the typed program is no longer listed: its row stays, as chosen, while the sheet is open.
  s.Answer("Apps", Value(list));
  s.Click("#app-0 button[data-choice=auto]");
  EXPECT_EQ(s.WaitCall("SetApp", 2), json::array({"telegram", "auto"}));
  EXPECT_EQ(s.Eventually([&] { return s.Query("#app-0 button.on")["text"]; }, "Auto"), "Auto");
  EXPECT_EQ(Texts(s, "#layer .app:not(.typed) .title"), "telegram");
  // Clearing the search shows only the four listed programs; telegram is gone once rows are made
  // anew.
  s.Type("#appSearch", "");
  EXPECT_EQ(Texts(s, "#layer .app .title"), "Steam|WeChat|firefox|Zoom");
  // Read again after a choice: the same programs keep every row where it is; a program started or ended meanwhile
  // makes the list anew, in the order the program gives (chosen first).
  const json steam = {{"name", "Steam"}, {"choice", "auto"}, {"auto", "game"}};
  const json wechat = list[1], zoom = list[3];
  const json firefox = {{"name", "firefox"}, {"choice", "never"}, {"auto", ""}};
  const json discord = {{"name", "Discord"}, {"choice", "auto"}, {"auto", ""}};
  struct Read {
    const char *what, *button;
    json name, choice, answer;
    std::string rows;
  };
  // The first read has the same names in another order, and the shown order holds. The second adds
  // Discord, so rows follow the answer's order. The third lacks Discord, so the list is made anew
  // again.
  const Read reads[] = {
      {"the same programs", "auto Steam", "Steam", "auto", {zoom, wechat, list[2], steam}, "Steam|WeChat|firefox|Zoom"},
      {"one started", "never firefox", "firefox", "never", {zoom, firefox, discord, wechat, steam},
       "Zoom|firefox|Discord|WeChat|Steam"},
      {"one ended", "auto WeChat", "WeChat", "auto", {zoom, firefox, steam, wechat}, "Zoom|firefox|Steam|WeChat"},
  };
  // Two SetApp calls came before, so the first here is the third. Apps was read once at opening
  // and once after each SetApp, which puts its count one above n.
  int n = 2;
  for (const auto& r : reads) {
    SCOPED_TRACE(r.what);
    s.Answer("Apps", Value(r.answer));
    // Each choice button carries a data-key of the choice and the program name, as "auto Steam".
    s.Click("#layer button[data-key='" + std::string(r.button) + "']");
    EXPECT_EQ(s.WaitCall("SetApp", ++n), json::array({r.name, r.choice}));
    EXPECT_NE(s.WaitCall("Apps", n + 1), nullptr);
    EXPECT_EQ(s.Eventually([&] { return json(Texts(s, "#layer .app .title")); }, r.rows), r.rows);
  }
  // The login going closes the sheet with the next view.
  s.EmitView(LoginView());
  EXPECT_EQ(s.Sheet(), "");
  EXPECT_TRUE(s.Query("#email").is_object());
}

TEST(SheetsTest, AutoConnectLogoutAndLoginGone) {
  Screens s(With(HomeView(), {{"portable", true}}));
  s.Click("#about");
  s.Click("#about-auto");
  EXPECT_THAT(s.Text("#layer p"), ::testing::StartsWith("Calvimere VPN starts when you sign in to your computer and"));
  EXPECT_EQ(s.Query("#autoRow")["ariaChecked"], "false");
  EXPECT_EQ(s.Text("#portableNote"),
            "This is the portable copy: it starts from where it is now, so keep it in the same folder.");
  // A failure keeps its text; the view is asked for either way.
  s.Answer("SetAutoConnect", Fail("could not write the autostart entry"));
  s.Click("#autoRow");
  // The row shows off, so the click asks for true.
  EXPECT_EQ(s.WaitCall("SetAutoConnect"), json::array({true}));
  EXPECT_EQ(s.Eventually([&] { return json(s.Text("#autoError")); }, "could not write the autostart entry"),
            "could not write the autostart entry");
  // The row still shows off, so the second click again asks for true. Once that call returns, the
  // row takes the view set here: checked, with no error line and no portable note.
  s.SetView(With(HomeView(), {{"autoConnect", true}}));
  s.Click("#autoRow");
  EXPECT_EQ(s.WaitCall("SetAutoConnect", 2), json::array({true}));
  EXPECT_EQ(s.Eventually([&] { return s.Query("#autoRow")["ariaChecked"]; }, "true"), "true");
  EXPECT_TRUE(s.Query("#autoError").is_null());
  EXPECT_TRUE(s.Query("#portableNote").is_null());
  s.Key("document", "Escape");

  // Log out asks first; Cancel keeps everything.
  s.EmitView(HomeView());
  s.Click("#logout");
  // The question names the account's e-mail.
  EXPECT_EQ(s.Text("#dialogText"), "Log out of ann@example.com?");
  s.Click("#dialogCancel");
  EXPECT_EQ(s.Sheet(), "");
  EXPECT_TRUE(s.Calls("LogOut").empty());
  // The view after logging out is the login one, so confirming leads to the login form.
  s.SetView(LoginView());
  s.Click("#logout");
  s.Click("#dialogOK");
  EXPECT_NE(s.WaitCall("LogOut"), nullptr);
  EXPECT_EQ(s.Eventually([&] { return json(s.Query("#email").is_object()); }, true), true);

  // The login going closes an open sheet, even one a press outside leaves open, but not the error dialog.
  s.EmitView(HomeView());
  s.Click("#about");
  s.Click("#about-support");
  ASSERT_EQ(s.Sheet(), "support");
  s.EmitView(LoginView());
  EXPECT_EQ(s.Sheet(), "");
  EXPECT_TRUE(s.Query("#email").is_object());
  s.EmitView(HomeView());
  s.Emit("error", "Could not connect: gone");
  s.EmitView(LoginView());
  // The error dialog outlives the switch to the login view.
  EXPECT_EQ(s.Sheet(), "error");
}

// A sheet rises once, when it opens. Drawn again by a view, by typing in it or by its own answers, it stays the
// same element, not moving, and keeps the field being typed in (text, focus, caret), the focus and where its list was
// scrolled; its frame holds still, and so does the field under the pointer while content comes or goes around it.
TEST(SheetsTest, RedrawsKeepTheSheetStill) {
  json v = HomeView();  // enough locations and programs that the lists scroll
  json apps = json::array();
  for (int i = 0; i < 40; ++i) {
    std::string n = std::to_string(i);
    // Adds locations own:City0 to own:City39 and programs program0 to program39, all automatic, so
    // both lists are tall enough to scroll.
    v["locations"].push_back({{"id", "own:City" + n}, {"name", "City " + n}, {"own", true}, {"pingMs", -1}, {"selected", false}});
    apps.push_back({{"name", "program" + n}, {"choice", "auto"}, {"auto", ""}});
  }
  json chosen = apps;
  // The answer for "a choice far down the list" has program30 set to always.
  chosen[30]["choice"] = "always";
  json moved = apps;  // "program1" set to never and listed further down by the program
  moved.erase(moved.begin() + 1);
  // program1 leaves index 1 and comes back at index 20 with never, so the read after the choice
  // lists it further down.
  moved.insert(moved.begin() + 20, json::object({{"name", "program1"}, {"choice", "never"}, {"auto", ""}}));
  Screens s(v);
  // Opens apps through about and waits until all 40 rows are drawn.
  auto openApps = [&] {
    s.Answer("Apps", Value(apps));
    s.Click("#about");
    s.Click("#about-apps");
    ASSERT_EQ(s.Eventually([&] { return json(s.All("#layer .app").size()); }, 40), 40);
  };
  struct Case {
    const char* name;
    std::function<void()> open, redraw, check;
    std::string still = "";  // an element that must not move while the sheet is drawn again
  };
  const Case cases[] = {
      {"about, on a view", [&] { s.Click("#about"); },
       [&] { s.EmitView(With(v, {{"portable", true}})); },
       [&] { EXPECT_EQ(s.Text("#version"), "Version 1.0.0-1002670 · portable"); }},
      {"picker, on a view, scrolled, a row focused from the keyboard",
       [&] {
         s.Click("#server");
         s.Focus("#pick-12");
         // Scroll returns the scrollTop reached, 300 here.
         EXPECT_EQ(s.Scroll("#sheetBody", 300), 300);
       },
       [&] {
         json picked = v;
         // Selects location 20, away from the focused row 12, while the list is scrolled.
         picked["locations"][20]["selected"] = true;
         s.EmitView(picked);
       },
       [&] {
         EXPECT_TRUE(s.Query("#pick-20 .tick").is_object());
         EXPECT_EQ(s.Query("#sheetBody")["scrollTop"], 300);
         EXPECT_EQ(s.Query("#pick-12")["focused"], true);
       }},
      {"start at login, on a view", [&] { s.Click("#about"); s.Click("#about-auto"); },
       [&] { s.EmitView(With(v, {{"autoConnect", true}})); },
       [&] { EXPECT_EQ(s.Query("#autoRow")["ariaChecked"], "true"); }},
      {"apps, typing in the search", [&] { openApps(); s.Type("#appSearch", "progam1"); s.Mark("#appSearch"); },
       [&] { s.TypeAt("#appSearch", "program1", 5); },  // an "r" typed in the middle
       [&] {
         json field = s.Query("#appSearch");
         EXPECT_TRUE(field["marked"]) << "the field was drawn anew";
         EXPECT_EQ(field["value"], "program1");
         EXPECT_EQ(field["focused"], true);
         // "progam1" with an "r" inserted after "prog" becomes "program1", and the caret sits
         // right after it, at 5.
         EXPECT_EQ(field["selection"], json::array({5, 5}));
         EXPECT_EQ(s.All("#layer .app").size(), 11u);  // program1 and program10 to program19
       },
       "#appSearch"},
      {"apps, typing in the search while the list is scrolled a little",
       [&] { openApps(); EXPECT_EQ(s.Scroll("#sheetBody", 40), 40); },
       [&] { s.Type("#appSearch", "program12"); },
       [&] { EXPECT_EQ(s.All("#layer .app").size(), 1u); }, "#appSearch"},
      {"apps, a choice far down the list", [&] { openApps(); EXPECT_EQ(s.Scroll("#sheetBody", 900), 900); },
       [&] {
         // The list read after this choice has program30 set to always.
         s.Answer("Apps", Value(chosen));
         s.Click("#app-30 button[data-choice=always]");
         EXPECT_EQ(s.Eventually([&] { return s.Query("#app-30 button.on")["text"]; }, "Always"), "Always");
       },
       [&] { EXPECT_EQ(s.Query("#sheetBody")["scrollTop"], 900); }},
      {"apps, a choice from the keyboard, the list read again putting the row elsewhere",
       [&] { openApps(); s.Focus("#app-1 button[data-choice=never]"); },
       [&] {
         s.Answer("Apps", Value(moved));
         // Return presses the focused Never button of program1.
         s.Keys({"Return"});
         EXPECT_EQ(s.Eventually([&] { return s.Query("#app-1 button.on")["text"]; }, "Never"), "Never");
       },
       [&] {
         EXPECT_EQ(s.Text("#app-1 .title"), "program1") << "the row stays where it was";
         EXPECT_EQ(s.Text("#app-20 .title"), "program20");
         EXPECT_EQ(s.Query("#app-1 button[data-choice=never]")["focused"], true);
         s.Keys({"Tab"});
         EXPECT_EQ(s.Query("#app-2 button[data-choice=auto]")["focused"], true) << "Tab goes on from there";
       }},
      {"support, sending, a part of the text selected, Send pressed with the pointer",
       [&] {
         s.Click("#about");
         s.Click("#about-support");
         s.Type("#supportText", "It stopped working today");
         s.Select("#supportText", 3, 10);
       },
       [&] {
         s.Answer("SendSupport", Fail("Not now", true));
         s.Tap("#send");
         EXPECT_TRUE(s.Query("#send .spinner").is_object());
         s.Release("SendSupport");
         EXPECT_EQ(s.Eventually([&] { return json(s.Text("#supportError")); }, "Not now"), "Not now");
       },
       [&] {
         json field = s.Query("#supportText");
         EXPECT_EQ(field["value"], "It stopped working today");
         EXPECT_EQ(field["focused"], true);
         EXPECT_EQ(field["selection"], json::array({3, 10}));
       },
       "#supportText"},
      {"support, sending with the caret at the start and the text scrolled to its end",
       [&] {
         s.Click("#about");
         s.Click("#about-support");
         std::string text;
         for (int i = 1; i <= 40; ++i) text += "Line " + std::to_string(i) + "\n";
         s.Type("#supportText", text);
         s.Select("#supportText", 0, 0);
         // 10000 is past the end, so the box stops at its bottom. More than 100 shows the text
         // really scrolls.
         ASSERT_GT(s.Scroll("#supportText", 10000).get<int>(), 100);
       },
       [&] {
         s.Answer("SendSupport", Fail("Not now"));
         s.Tap("#send");
         EXPECT_EQ(s.Eventually([&] { return json(s.Text("#supportError")); }, "Not now"), "Not now");
       },
       [&] {
         json field = s.Query("#supportText");
         EXPECT_EQ(field["selection"], json::array({0, 0}));
         EXPECT_EQ(field["scrollTop"], field["scrollHeight"].get<int>() - field["clientHeight"].get<int>())
             << "the text scrolled back to its caret";
       },
       "#supportText"},
      {"support, the error line going",
       [&] {
         s.Click("#about");
         s.Click("#about-support");
         s.Type("#supportText", "It stopped");
         s.Answer("SendSupport", Fail("Not now"));
         s.Click("#send");
         ASSERT_EQ(s.Eventually([&] { return json(s.Text("#supportError")); }, "Not now"), "Not now");
       },
       [&] {
         // A held success: the error line must go as soon as Send is tapped, before any answer.
         // The check then releases the call.
         s.Answer("SendSupport", Value(nullptr, true));
         s.Tap("#send");
         EXPECT_TRUE(s.Query("#supportError").is_null());
       },
       [&] { s.Release("SendSupport"); }, "#supportText"},
      {"data use, testing", [&] { s.Answer("Usage", Value({{"days", nullptr}})); s.Click("#usage"); },
       [&] {
         // Held pings keep the test running across the redraw; the check releases them.
         s.Answer("Pings", Value(json::array(), true));
         s.Click("#testNow");
       },
       [&] {
         EXPECT_EQ(s.Text("#testNow"), "Testing…");
         s.Release("Pings");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.open();
    // Waits for the opening animation to finish, so the frame's box is read at rest.
    ASSERT_EQ(s.Eventually([&] { return s.Query("#layer section")["animations"]; }, json::array()), json::array())
        << "the sheet never came to rest";
    // The mark stays on the section only if redraws keep the same element.
    s.Mark("#layer section");
    json frame = s.Query("#layer section")["box"];
    // For cases naming a still element, its box is recorded before the redraw and compared after
    // it.
    json still = c.still.empty() ? json(nullptr) : s.Query(c.still)["box"];
    c.redraw();
    json sheet = s.Query("#layer section");
    EXPECT_TRUE(sheet["marked"]) << "the sheet was drawn anew";
    EXPECT_EQ(sheet["animations"], json::array());
    if (!c.still.empty()) {
      EXPECT_EQ(s.Query(c.still)["box"], still) << c.still << " moved";
    }
    c.check();
    // Checked after c.check, so redraws that the check itself triggers count as well.
    EXPECT_EQ(s.Query("#layer section")["box"], frame) << "the sheet moved";
    s.Key("document", "Escape");
    ASSERT_EQ(s.Sheet(), "");
  }
  // Opened again, it rises again: a new sheet.
  s.Click("#about");
  // A sheet opened after Escape is a new element and carries no mark.
  EXPECT_FALSE(s.Query("#layer section")["marked"]);
}

// While a sheet or dialog is open the focus is in it, so keys never reach the screen behind it; when it closes the
// focus goes back where it was, found again when the screen was drawn anew meanwhile.
TEST(SheetsTest, FocusGoesBackWhenTheLayerCloses) {
  struct Case {
    const char* name;
    json view;
    std::function<void(Screens&)> open, close;
    std::string back;  // the element that has the focus afterwards
  };
  // The login refused with the devices all in use, sent by a click on the button or by Enter in the password field.
  auto devicesFull = [](bool byEnter) {
    return [byEnter](Screens& s) {
      s.Click("#switchMode");
      s.Type("#email", "ann@mail.com");
      s.Type("#password", "pw");
      s.Answer("LogIn", Value({{"inUse", {"Pixel 7"}}}));
      if (byEnter) {
        s.Key("#password", "Enter");
      } else {
        s.Tap("#submit");
      }
      ASSERT_EQ(s.Eventually([&] { return json(s.Sheet()); }, "devicesFull"), "devicesFull");
    };
  };
  // back is where the focus lands after closing. For devices full it is the password field whether
  // the form went by button or Enter. The about case has the home redrawn while open, so #about
  // must be found in the new screen.
  const Case cases[] = {
      {"devices full, Cancel", LoginView(), devicesFull(false), [](Screens& s) { s.Tap("#dialogCancel"); }, "#password"},
      {"devices full after Enter, Escape", LoginView(), devicesFull(true), [](Screens& s) { s.Key("focused", "Escape"); },
       "#password"},
      {"about from the keyboard, the home drawn anew meanwhile", HomeView(),
       [](Screens& s) {
         s.Focus("#about");
         s.Click("#about");  // Enter on the focused button
         s.EmitView(With(HomeView(), {{"unread", 2}}));
       },
       [](Screens& s) { s.Key("focused", "Escape"); }, "#about"},
      {"apps, opened from about", HomeView(),
       [](Screens& s) {
         s.Answer("Apps", Value(json::array()));
         s.Focus("#about");
         s.Click("#about");
         // Apps opens from about. Closing it sends the focus back to #about on the home screen,
         // the control focused before about opened.
         s.Click("#about-apps");
       },
       [](Screens& s) { s.Click("#sheetClose"); }, "#about"},
      {"picker, a press outside", HomeView(),
       [](Screens& s) {
         s.Focus("#server");
         s.Click("#server");
       },
       [](Screens& s) { s.Press("#scrim"); }, "#server"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Screens s(c.view);
    c.open(s);
    // Right after opening, the focus is on the layer's frame, not on the screen behind.
    EXPECT_EQ(s.Query("#layer [role]")["focused"], true) << "the focus stayed behind the layer";
    // Enter while the layer holds the focus must not send the login form again. LogIn stays at the
    // one call that opened devicesFull, or at none on home.
    s.Key("focused", "Enter");
    EXPECT_LE(s.Calls("LogIn").size(), 1u) << "Enter sent the form behind the dialog";
    c.close(s);
    EXPECT_EQ(s.Sheet(), "");
    // The focus is back on the element recorded in the case.
    EXPECT_EQ(s.Query(c.back)["focused"], true);
  }
}

// Tab and Shift+Tab pressed in the window walk round the open sheet's or dialog's controls only, skipping disabled
// ones, and the screen behind cannot take the focus at all, so no key acts there.
TEST(SheetsTest, KeysStayInTheOpenLayer) {
  json update = json::parse(R"({"version_code":2,"version_name":"1.0.1","notes":"","sha256":"","size":1,"platform":"linux"})");
  // Both screens last across the cases, so the home cases run one after another on one screen,
  // each closed with Escape before the next.
  Screens login(LoginView());
  Screens home(With(HomeView(), {{"update", update}}));
  struct Case {
    const char* name;
    Screens& s;
    std::function<void(Screens&)> open;
    std::string sheet;
    std::vector<std::string> tabs;  // the focused element after each Tab, the last one back at the start
    std::string behind;             // an element of the screen behind
  };
  // Each closes with Escape but "updating", which comes last.
  const Case cases[] = {
      {"devices full over the login form", login,
       [](Screens& s) {
         s.Click("#switchMode");
         s.Type("#email", "ann@mail.com");
         s.Type("#password", "pw");
         s.Answer("LogIn", Value({{"inUse", {"Pixel 7"}}}));
         s.Key("#password", "Enter");
       },
       "devicesFull", {"#dialogCancel", "#dialogOK", "#dialogCancel"}, "#submit"},
      {"buy a plan over the connect button", home,
       [](Screens& s) {
         s.Answer("Connect", Fail("out_of_plan"));
         s.Focus("#connect");
         s.Click("#connect");
       },
       "outOfPlan", {"#dialogCancel", "#dialogOK", "#dialogCancel"}, "#connect"},
      {"log out", home, [](Screens& s) { s.Click("#logout"); }, "logout",
       {"#dialogCancel", "#dialogOK", "#dialogCancel"}, "#connect"},
      {"server picker", home, [](Screens& s) { s.Click("#server"); }, "picker",
       {"#sheetClose", "#pick-auto", "#pick-0", "#pick-1", "#sheetClose"}, "#about"},
      {"support, Send disabled while the text is blank", home,
       [](Screens& s) {
         // Send starts disabled while the text is blank, so Tab skips it.
         s.Click("#about");
         s.Click("#about-support");
       },
       "support", {"#attach", "#supportMail", "#sheetClose", "#supportText", "#attach"}, "#about"},
      {"updating, no buttons", home,
       [](Screens& s) {
         // With StartUpdate held, updating stays open; having no buttons, Tab keeps landing on the
         // dialog frame itself.
         s.Answer("StartUpdate", Value(nullptr, true));
         s.Click("#update");
       },
       "updating", {"section.dialog", "section.dialog"}, "#about"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Screens& s = c.s;
    c.open(s);
    ASSERT_EQ(s.Eventually([&] { return json(s.Sheet()); }, c.sheet), c.sheet);
    for (std::size_t i = 0; i < c.tabs.size(); ++i) {
      s.Keys({"Tab"});
      EXPECT_EQ(s.Focused(), c.tabs[i]) << "after Tab " << i + 1;
    }
    s.Keys({"shift+Tab"});
    // The last entry of tabs is the wrap back to the start, so the one before it is the last
    // control. For example, #pick-1 for the picker and section.dialog for updating.
    std::string last = c.tabs[c.tabs.size() - 2];
    EXPECT_EQ(s.Focused(), last) << "Shift+Tab from the first goes round to the last";
    // Trying to focus an element of the screen behind leaves the focus where it was.
    s.Focus(c.behind);
    EXPECT_EQ(s.Focused(), last) << "the screen behind took the focus";
    // Escape closes each case but updating, which stays open until the end.
    s.Keys({"Escape"});
  }
  // Only the Enter that opened devicesFull reached LogIn.
  EXPECT_EQ(login.Calls("LogIn").size(), 1u);
  home.Release("StartUpdate");
}

TEST(SheetsTest, UpdatingDialog) {
  json update = json::parse(R"({"version_code":2,"version_name":"1.0.1","notes":"","sha256":"","size":1,"platform":"linux"})");
  struct Case {
    std::string status, text;
  };
  // With status "started" the text adds that it reconnects; with "starting" it does not.
  const Case cases[] = {
      {"started", "Calvimere VPN closes for a moment while it updates and then starts again and reconnects."},
      {"starting", "Calvimere VPN closes for a moment while it updates and then starts again."},
  };
  Screens s(HomeView());
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // The emitted view carries both the offered update and the connection status.
    s.EmitView(With(HomeView(), {{"update", update}, {"status", c.status}}));
    // A held failure keeps the updating dialog up for the checks. n counts StartUpdate calls
    // across both cases.
    s.Answer("StartUpdate", Fail("Error: The update could not be downloaded: size mismatch", true));
    s.Click("#update");
    EXPECT_NE(s.WaitCall("StartUpdate", ++n), nullptr);
    EXPECT_EQ(s.Text("#dialogText"), c.text);
    // Before any progress event the bar is at 0%.
    EXPECT_EQ(s.Query("#progressBar")["style"], "width:0%");
    // Progress 0.416 draws as "width: 42%;", 41.6 rounded to a whole percent, while the sheet data
    // keeps 0.416 as it came.
    s.Emit("update-progress", 0.416);
    EXPECT_EQ(s.Query("#progressBar")["style"], "width: 42%;");
    EXPECT_EQ(s.State()["sheetData"]["progress"], 0.416);
    // Neither Escape nor a press on the scrim closes the updating dialog.
    s.Key("document", "Escape");
    s.Press("#scrim");
    EXPECT_EQ(s.Sheet(), "updating");
    s.Release("StartUpdate");
    // When the held failure returns, updating gives way to the error dialog, whose text drops the
    // leading "Error: ".
    EXPECT_EQ(s.Eventually([&] { return json(s.Sheet()); }, "error"), "error");
    EXPECT_EQ(s.Text("#dialogText"), "The update could not be downloaded: size mismatch");
    // OK closes the error, so the next status case starts from home.
    s.Click("#dialogOK");
  }
}

}  // namespace
}  // namespace calvimere::frontend::testing
