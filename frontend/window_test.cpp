// What the user sees of the sheets and dialogs in the window at its sizes, driven with the toolkit's keys and
// pointer as a person drives it: the focus ring, answers in view, frames that hold still and grow, rows that stay
// under the pointer, tooltips of the screen behind that go when a layer comes.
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

struct Size {
  int width, height;
};
// The window's first and smallest sizes.
constexpr Size kFirst{440, 680}, kSmallest{380, 560};

// Sizes the window and waits until the page has been laid out at that size.
void SizeTo(Screens& s, Window& w, Size size) {
  w.Resize(size.width, size.height);
  json want = {size.width, size.height};
  ASSERT_EQ(s.Eventually([&] {
    json l = s.Drive({{"what", "layout"}, {"sel", "#app"}});
    return json({l["width"], l["height"]});
  }, want), want);
}

// The ways a test goes through the sizes: opened at one and kept, or opened at one and changed to the other.
struct Sizes {
  const char* name;
  Size open, then;
};
const Sizes kSizes[] = {{"440x680", kFirst, kFirst}, {"380x560", kSmallest, kSmallest},
                        {"380x560 grown to 440x680", kSmallest, kFirst}, {"440x680 shrunk to 380x560", kFirst, kSmallest}};

// The sheet at rest once it has risen.
json Frame(Screens& s) {
  EXPECT_EQ(s.Eventually([&] { return s.Query("#layer section")["animations"]; }, json::array()), json::array());
  return s.Query("#layer section")["box"];
}

std::string Texts(Screens& s, const std::string& sel) {
  std::string out;
  for (const auto& e : s.All(sel)) out += (out.empty() ? "" : "|") + e["text"].get<std::string>();
  return out;
}

bool Inside(const json& inner, const json& outer) {
  return inner[0] >= outer[0] && inner[1] >= outer[1] && inner[2] <= outer[2] && inner[3] <= outer[3];
}

// Every control of a sheet or dialog shows a ring while it has the focus, in both palettes, however the layer was
// opened: with the pointer, or with Enter in the login form. The page moves the focus itself on Tab, so what counts
// is what is drawn: around the focused control the pixels differ from those drawn while it did not have the focus.
TEST(WindowTest, TheFocusedControlShowsARing) {
  struct Case {
    const char* name;
    bool login;
    std::function<void(Screens&)> open;
    std::vector<std::string> tabs;  // what has the focus after each Tab
  };
  auto fromAbout = [](const char* row) {
    return [row](Screens& s) {
      s.ClickOn("#about");
      Frame(s);
      s.ClickOn(row);
    };
  };
  const Case cases[] = {
      {"log out, opened with the pointer", false, [](Screens& s) { s.ClickOn("#logout"); },
       {"#dialogCancel", "#dialogOK"}},
      {"devices in use, after Enter in the login form", true,
       [](Screens& s) {
         s.ClickOn("#switchMode");
         s.Type("#email", "ann@mail.com");
         s.Type("#password", "pw");
         s.Answer("LogIn", Value({{"inUse", {"Pixel 7"}}}));
         s.Keys({"Return"});
         ASSERT_EQ(s.Eventually([&] { return json(s.Sheet()); }, "devicesFull"), "devicesFull");
       },
       {"#dialogCancel", "#dialogOK"}},
      {"about, opened with the pointer", false, [](Screens& s) { s.ClickOn("#about"); }, {"#sheetClose", "#about-support"}},
      {"apps", false, fromAbout("#about-apps"),
       {"#sheetClose", "#appSearch", "#app-0 button[data-choice=auto]", "#app-0 button[data-choice=always]"}},
      {"start at login", false, fromAbout("#about-auto"), {"#sheetClose", "#autoRow"}},
      {"support", false, fromAbout("#about-support"), {"#attach", "#supportMail", "#sheetClose"}},
  };
  const std::pair<const char*, const char*> palettes[] = {{"light", "GTK_THEME=Adwaita"}, {"dark", "GTK_THEME=Adwaita:dark"}};
  for (const auto& [palette, theme] : palettes) {
    SCOPED_TRACE(palette);
    Screens home(HomeView(), true, "test-drive.html", {theme});
    Screens login(LoginView(), true, "test-drive.html", {theme});
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      Screens& s = c.login ? login : home;
      s.Answer("Apps", Value(json::parse(R"([{"name":"WeChat","choice":"auto","auto":"china"}])")));
      c.open(s);
      ASSERT_NE(s.Sheet(), "");
      if (s.Query("#layer section.sheet").is_object()) Frame(s);
      s.Pointer(2, 2, false);  // nothing under the pointer lights up
      const std::string before = s.Snapshot("before");
      for (const auto& sel : c.tabs) {
        s.Keys({"Tab"});
        json focused = s.Query(sel);
        ASSERT_EQ(focused["focused"], true) << sel;
        const std::string unfocused = Window::Digest(before, focused["box"], 5);
        auto deadline = Clock::now() + 5s;
        std::string now;
        do {
          now = Window::Digest(s.Snapshot("focused"), focused["box"], 5);
        } while (now == unfocused && Clock::now() < deadline);
        EXPECT_NE(now, unfocused) << sel << " has the focus and looks as it did without it";
      }
      s.Keys({"Escape"});
      ASSERT_EQ(s.Sheet(), "");
    }
  }
}

// A sheet holds still while the user works in it, and whatever it says in answer is in view when it appears: the
// error of the start-at-login switch inside the frame with the switch where it was; Send of Contact support where it
// was when its error line comes and goes, so a double click presses Send twice (an error longer than the room kept
// for it grows the frame, where the window has room for that, and keeps its room when it goes); the answer times of
// Data use with "Test now" in view. Each at the window's sizes and after the window changed between them.
TEST(WindowTest, AnswersAppearInsideAFrameThatHoldsStill) {
  json v = HomeView();
  json pings = json::array();
  for (int i = 0; i < 9; ++i) pings.push_back({{"name", "City " + std::to_string(i)}, {"ms", 40 + i}});
  const std::string error = "mkdir /home/ann/.config/autostart: permission denied";
  const std::string offline = "Could not reach the Calvimere server. Check your internet and try again.";
  // Longer than the room an error line has from the start: the frame grows for it where it can.
  const std::string refusal =
      "We could not take your message just now: the support desk is closed for maintenance until tomorrow morning. "
      "Please write again then, or e-mail us.";
  struct Case {
    const char* name;
    std::function<void(Screens&)> open;
    std::string still;                            // the control the user clicks, twice
    std::function<void(Screens&)> first, second;  // what comes of the clicks
    std::string shown;                            // what must be in view afterwards
    bool holds;                                   // the control holds still, and the frame never shrinks
    bool topStill;                                // nor grows
    bool roomyOnly;                               // only where the frame has room to grow: at the first size
    std::string method;                           // what each click calls
    Scripted answer1;                             // its first answer; the second waits
  };
  // Both Contact support cases: the sheet opened with a text to send, and after the second click the error gone.
  const auto openSupport = [&](Screens& s) {
    s.ClickOn("#about");
    Frame(s);
    s.ClickOn("#about-support");
    s.Type("#supportText", "It stopped working");
  };
  const auto supportErrorGone = [&](Screens& s) {
    EXPECT_TRUE(s.Query("#supportError").is_null());
    EXPECT_LE(s.Query("#layer section")["box"][1].get<int>(), s.Query("#send")["box"][1].get<int>());
  };
  const Case cases[] = {
      {"start at login, switching on fails",
       [&](Screens& s) {
         s.ClickOn("#about");
         Frame(s);
         s.ClickOn("#about-auto");
       },
       "#autoRow",
       [&](Screens& s) {
         ASSERT_EQ(s.Eventually([&] { return json(s.Text("#autoError")); }, error), error);
       },
       [&](Screens&) {}, "#autoError", true, true, false, "SetAutoConnect", Fail(error)},
      {"contact support, the offline error and a second click",
       openSupport, "#send",
       [&](Screens& s) {
         ASSERT_EQ(s.Eventually([&] { return json(s.Text("#supportError")); }, offline), offline);
       },
       supportErrorGone,
       "#supportError", true, true, false, "SendSupport", Fail(offline)},
      {"contact support, a long refusal and a second click",
       openSupport, "#send",
       [&](Screens& s) {
         ASSERT_EQ(s.Eventually([&] { return json(s.Text("#supportError")); }, refusal), refusal);
       },
       supportErrorGone,
       "#supportError", true, false, true, "SendSupport", Fail(refusal)},
      {"data use, the answer times",
       [&](Screens& s) {
         s.Answer("Usage", Value(json::parse(R"({"days":[{"day":"2026-12-16","bytes":1000000000}]})")));
         s.ClickOn("#usage");
       },
       "#testNow",
       [&](Screens& s) {
         ASSERT_EQ(s.Eventually([&] { return json(s.All("#layer .ping").size()); }, 9), 9);
       },
       [&](Screens&) {}, "#layer .pings", false, false, false, "Pings", Value(pings)},
  };
  for (const auto& size : kSizes) {
    SCOPED_TRACE(size.name);
    Screens s(v);
    Window w(s);
    for (const auto& c : cases) {
      if (c.roomyOnly && (size.open.height != kFirst.height || size.then.height != kFirst.height)) continue;
      SCOPED_TRACE(c.name);
      SizeTo(s, w, size.open);
      const std::size_t calls = s.Calls(c.method).size(), opened = s.Calls("Open").size();
      s.Answer(c.method, c.answer1);
      s.Answer(c.method, Value(nullptr, true));
      c.open(s);
      Frame(s);
      SizeTo(s, w, size.then);
      json frame = Frame(s);
      json still = s.ClickOn(c.still);
      c.first(s);
      auto check = [&](const char* when) {
        SCOPED_TRACE(when);
        json now = s.Query("#layer section")["box"];
        EXPECT_GE(now[1].get<int>(), 0) << "the frame's top is out of the window";
        EXPECT_LE(now[3].get<int>(), size.then.height) << "the frame's bottom is out of the window";
        if (c.topStill) {
          EXPECT_EQ(now[1], frame[1]) << "the frame's top moved";
        }
        if (c.holds) {
          EXPECT_LE(now[1], frame[1]) << "the frame got shorter";
          EXPECT_EQ(s.Query(c.still)["box"], still) << c.still << " moved";
        }
        json answer = s.Query(c.shown);
        ASSERT_TRUE(answer.is_object());
        EXPECT_TRUE(Inside(answer["box"], s.Query("#sheetBody")["box"])) << c.shown << " at " << answer["box"]
                                                                          << " is outside the frame " << now;
        for (const auto& line : s.Drive({{"what", "lines"}, {"sel", c.shown}})) {
          EXPECT_TRUE(line["shown"]) << line["text"] << " at " << line["box"] << " is out of view";
        }
      };
      check("after the first click");
      if (c.holds) {
        s.Pointer((still[0].get<int>() + still[2].get<int>()) / 2, (still[1].get<int>() + still[3].get<int>()) / 2);
      } else {
        s.ClickOn(c.still);
      }
      ASSERT_NE(s.WaitCall(c.method, calls + 2), nullptr) << "the second click missed " << c.still;
      c.second(s);
      EXPECT_EQ(s.Calls("Open").size(), opened) << "a click opened the mail program";
      if (c.holds) {
        EXPECT_EQ(s.Query(c.still)["box"], still) << c.still << " moved";
      }
      s.Release(c.method);
      s.Keys({"Escape"});
      ASSERT_EQ(s.Sheet(), "");
    }
  }
}

// The frame of a sheet that waits for its content takes the room of that content once it comes, not the room of
// the spinner: it shows a short content whole and grows to its most, 88 % of the window, for a long one, and follows
// the window when that grows. The room a shorter content leaves below goes again when the content grows back.
TEST(WindowTest, FramesGrowWithTheirContentAndTheWindow) {
  json messages = json::array();
  for (int i = 0; i < 30; ++i) {
    messages.push_back({{"id", i}, {"title", "News " + std::to_string(i)}, {"body", "A line of news"},
                        {"created_at", 1790000000 + i}, {"read", true}});
  }
  json apps = json::array();
  for (int i = 0; i < 40; ++i) apps.push_back({{"name", "program" + std::to_string(i)}, {"choice", "auto"}, {"auto", ""}});
  struct Case {
    const char* name, *method, *opener;
    json answer;
    bool long_;
  };
  const Case cases[] = {
      {"messages, many", "Inbox", "#messages", messages, true},
      {"messages, two", "Inbox", "#messages", json::array({messages[0], messages[1]}), false},
      {"data use", "Usage", "#usage", json::parse(R"({"days":[{"day":"2026-12-16","bytes":1000000000}]})"), false},
      {"apps, many", "Apps", "#about-apps", apps, true},
      {"apps, two", "Apps", "#about-apps", json::array({apps[0], apps[1]}), false},
  };
  for (const auto& size : kSizes) {
    SCOPED_TRACE(size.name);
    Screens s(HomeView());
    Window w(s);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      SizeTo(s, w, size.open);
      s.Answer(c.method, Value(c.answer, true));
      if (std::string(c.opener) == "#about-apps") {
        s.ClickOn("#about");
        Frame(s);
      }
      s.ClickOn(c.opener);
      ASSERT_TRUE(s.Query("#layer .spinner").is_object());
      Frame(s);
      s.Release(c.method);
      ASSERT_EQ(s.Eventually([&] { return json(s.Query("#layer .loading").is_null()); }, true), true);
      SizeTo(s, w, size.then);
      json frame = s.Query("#layer section")["box"];
      json body = s.Query("#sheetBody");
      const int most = (size.then.height * 88 + 99) / 100;  // 88 %, as the browser rounds it up
      EXPECT_EQ(frame[3], size.then.height) << "the frame sits at the window's bottom";
      if (c.long_) {
        EXPECT_NEAR(frame[3].get<int>() - frame[1].get<int>(), most, 1) << "the frame is not at its most";
      } else {
        EXPECT_LE(body["scrollHeight"].get<int>(), body["clientHeight"].get<int>()) << "the content is not whole";
      }
      if (std::string(c.name) == "apps, many") {
        // Scrolled a little, a search shortens the list below what is in view: the frame keeps its place and the
        // list where it was scrolled to; the search cleared, the list is as long as before, with no room left below.
        const int full = body["scrollHeight"];
        EXPECT_EQ(s.Scroll("#sheetBody", 40), 40);
        s.Type("#appSearch", "program12");
        EXPECT_EQ(s.All("#layer .app").size(), 1u);
        EXPECT_EQ(s.Query("#layer section")["box"], frame);
        EXPECT_EQ(s.Query("#sheetBody")["scrollTop"], 40);
        s.Type("#appSearch", "");
        EXPECT_EQ(s.All("#layer .app").size(), 40u);
        EXPECT_EQ(s.Query("#sheetBody")["scrollHeight"], full) << "room was left below the list";
      }
      s.Keys({"Escape"});
      ASSERT_EQ(s.Sheet(), "");
    }
  }
}

// In Apps a choice keeps every row where it is, though the list read again puts the chosen program first: the row
// under the pointer is the one chosen for, so a second click at the same place is for the same program. The order
// of the list (chosen programs first) comes back when the list is made anew by a search.
TEST(WindowTest, RowsStayUnderThePointer) {
  json apps = json::array();
  for (int i = 0; i < 14; ++i) {
    apps.push_back({{"name", "program" + std::string(i < 10 ? "0" : "") + std::to_string(i)}, {"choice", "auto"}, {"auto", ""}});
  }
  // As the program answers after a choice: the chosen one first.
  json chose = apps;
  chose.erase(chose.begin() + 13);
  chose.insert(chose.begin(), json::object({{"name", "program13"}, {"choice", "always"}, {"auto", ""}}));
  json never = chose;
  never[0]["choice"] = "never";
  for (const auto& size : kSizes) {
    SCOPED_TRACE(size.name);
    Screens s(HomeView());
    Window w(s);
    SizeTo(s, w, size.open);
    s.Answer("Apps", Value(apps));
    s.ClickOn("#about");
    Frame(s);
    s.ClickOn("#about-apps");
    ASSERT_EQ(s.Eventually([&] { return json(s.All("#layer .app").size()); }, 14), 14);
    Frame(s);
    SizeTo(s, w, size.then);
    s.Scroll("#sheetBody", 100000);
    s.Answer("Apps", Value(chose));
    s.Answer("Apps", Value(never));
    json always = s.ClickOn("#app-13 button[data-choice=always]");
    ASSERT_NE(s.WaitCall("SetApp"), nullptr);
    const int x = (always[0].get<int>() + always[2].get<int>()) / 2, y = (always[1].get<int>() + always[3].get<int>()) / 2;
    auto under = [&] {
      json row = s.At(x, y, ".app");
      return row.is_object() ? row["text"] : json(nullptr);
    };
    EXPECT_EQ(s.Eventually(under, "program13Always through the VPNAutoAlwaysNever"),
              "program13Always through the VPNAutoAlwaysNever");
    json neverPart = s.Query("#app-13 button[data-choice=never]")["box"];
    s.Pointer((neverPart[0].get<int>() + neverPart[2].get<int>()) / 2, y);
    EXPECT_EQ(s.WaitCall("SetApp", 2), json::array({"program13", "never"})) << "the second click chose for another row";
    EXPECT_EQ(s.Eventually(under, "program13Never through the VPNAutoAlwaysNever"),
              "program13Never through the VPNAutoAlwaysNever");
    s.Type("#appSearch", "program1");
    EXPECT_EQ(Texts(s, "#layer .app:not(.typed) .title"), "program13|program10|program11|program12");
    s.Keys({"Escape"});
  }
}

// Smaller things a person notices: the start-at-login switch takes Space and Enter as the home screen's switch
// does; a long message in Messages is reached and scrolled with the keyboard.
TEST(WindowTest, SwitchesAndMessagesFromTheKeyboard) {
  Screens s(HomeView());
  struct Case {
    const char* name;
    std::function<void()> open;
    std::string row, method;
  };
  const Case cases[] = {
      {"all foreign sites", [] {}, "#allForeign", "SetAllForeign"},
      {"start at login", [&] { s.Click("#about"); s.Click("#about-auto"); }, "#autoRow", "SetAutoConnect"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.open();
    int n = 0;
    for (const char* key : {"space", "Return"}) {
      s.Focus(c.row);
      s.Keys({key});
      EXPECT_EQ(s.WaitCall(c.method, ++n, 5s), json::array({true})) << key;
    }
    s.Keys({"Escape"});
  }

  std::string body;
  for (int i = 1; i <= 80; ++i) body += "Line " + std::to_string(i) + " of a long message\n";
  body += "The end";
  Window w(s);
  SizeTo(s, w, kSmallest);
  s.Answer("Inbox", Value(json::array({{{"id", 1}, {"title", "News"}, {"body", body}, {"created_at", 1790000000}, {"read", true}}})));
  s.ClickOn("#messages");
  ASSERT_EQ(s.Eventually([&] { return json(s.Query("#layer .message-body").is_object()); }, true), true);
  auto lastShown = [&] {
    json lines = s.Drive({{"what", "lines"}, {"sel", "#layer .message-body"}});
    return lines[lines.size() - 1]["shown"];
  };
  EXPECT_EQ(lastShown(), false);
  s.Keys({"Tab", "Tab"});
  EXPECT_EQ(s.Focused(), "#sheetBody");
  s.Keys({"End"});
  EXPECT_EQ(s.Eventually(lastShown, true), true) << "End did not bring the message's end into view";
}

// A tooltip shown for what the pointer rests on goes when a layer opens over it or closes from under it, whether a
// press did that or the program (its error, the login gone), and the layer's own controls still show theirs.
// Tooltips follow the display's own pointer, so the program runs on a display of the test's own, one for each case.
TEST(WindowTest, AnOpenLayerHidesTheTooltipsBehindIt) {
  struct Case {
    const char* name;
    std::function<void(Screens&)> before;
    const char* rest;  // what the pointer rests on, with a tooltip
    std::function<void(Screens&, Window&, int, int)> change;
    const char* sheet;  // open after the change, "" for none
    const char* own;  // a control of the layer with a tooltip, or none
  };
  auto error = [](Screens& s, Window&, int, int) { s.Emit("error", "The connection to the helper was lost."); };
  auto openAbout = [](Screens& s) {
    s.ClickOn("#about");
    Frame(s);
  };
  const Case cases[] = {
      {"the program's error over the home screen", [](Screens&) {}, "#usage", error, "error", nullptr},
      {"the program's error over a sheet", openAbout, "#sheetClose", error, "error", nullptr},
      {"a sheet closed by the login going", openAbout, "#sheetClose",
       [](Screens& s, Window&, int, int) { s.EmitView(LoginView()); }, "", nullptr},
      {"Data use clicked where the pointer rests", [](Screens&) {}, "#usage",
       [](Screens&, Window& w, int x, int y) { w.RealPointer(x, y, true); }, "usage", "#sheetClose"},
  };
  auto middle = [](const json& box) {
    return std::pair{(box[0].get<int>() + box[2].get<int>()) / 2, (box[1].get<int>() + box[3].get<int>()) / 2};
  };
  // Rests the pointer on the middle of `sel` until its tooltip shows: on a loaded machine the toolkit at times keeps
  // it down for good while the pointer stays on the control; leaving the control and coming back brings it.
  auto restOn = [&](Screens& s, Window& w, const char* sel) {
    const auto [x, y] = middle(s.Query(sel)["box"]);
    for (int attempt = 0; attempt < 4; ++attempt) {
      w.RealPointer(x, y);
      if (s.Eventually([&] { return json(s.TooltipShown()); }, true, 2s) == true) return std::pair{x, y};
      w.RealPointer(1, 1);  // the window's corner, where nothing has a tooltip
      std::this_thread::sleep_for(1s);
    }
    ADD_FAILURE() << "no tooltip for " << sel;
    return std::pair{-1, -1};
  };
  for (Size size : {kFirst, kSmallest}) {
    SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      OwnDisplay d;  // the pointer starts where no window was
      ASSERT_NE(d.Env(), "");
      Screens s(HomeView(), true, "test-drive.html", {d.Env()});
      Window w(s, d.Env());
      SizeTo(s, w, size);
      c.before(s);
      const auto [x, y] = restOn(s, w, c.rest);
      ASSERT_GE(x, 0);
      c.change(s, w, x, y);
      ASSERT_EQ(s.Eventually([&] { return json(s.Sheet()); }, c.sheet), c.sheet);
      // The pointer stays where it was: nothing but the layer takes the tooltip down.
      for (auto until = Clock::now() + 1500ms; Clock::now() < until; std::this_thread::sleep_for(100ms)) {
        ASSERT_FALSE(s.TooltipShown()) << "the tooltip of " << c.rest << " stays after the layer changed";
      }
      if (c.own != nullptr) restOn(s, w, c.own);
    }
  }
}

}  // namespace
}  // namespace calvimere::frontend::testing
