// The program choices, usage, support and inbox commands of App (choices_fixture_test.h has the world they run in).
#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/choices_fixture_test.h"
#include "base/path.h"
#include "base/process.h"
#include "core/service/account_request.h"
#include "core/config/apps.h"
#include "core/testsupport/syscall_fault_test.h"

namespace calvimere::app::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// --- Apps ---

struct appsCase {
  // `want` holds "name choice autoRule" per listed entry, e.g. "Chrome always " for a program with
  // no built-in rule.
  std::string what;
  std::optional<std::vector<std::string>> always, never, running;
  std::vector<std::string> want;  // "name choice auto"
};

TEST(AppsTest, ListsStoredAndRunningProgramsInOrder) {
  // The first names of the built-in lists, so that the autoRule column shows non-empty rules
  // ("game", "china").
  const std::string china = core::ChinaApps().front();
  const std::string game = core::GameApps().front();
  const std::vector<appsCase> cases = {
      {"stored Chrome while chrome runs", L({"Chrome"}), {}, L({"chrome"}), {"Chrome always "}},
      {"a name on both lists", L({"Foo"}), L({"foo"}), {}, {"Foo never "}},
      {"the program itself in any case", {}, {}, L({"CALVIMERE-VPN", "calvimere-vpn", "bash"}), {"bash auto "}},
      {"nothing stored and no process list", {}, {}, std::nullopt, {}},
      {"running names that differ in case", {}, {}, L({"Zed", "zed", "ZED"}), {"Zed auto "}},
      {"chosen first, then by lower-case name", L({"zeta"}), L({"Alpha"}), L({"beta"}),
       {"Alpha never ", "zeta always ", "beta auto "}},
      {"byte order of the lower-case names", {}, {}, L({"b", "C", "a_", "A"}), {"A auto ", "a_ auto ", "b auto ", "C auto "}},
      {"built-in rules", L({game}), {}, L({china}), {game + " always game", china + " auto china"}},
      {"repeats on a stored list", L({"x", "X"}), {}, {}, {"x always "}},
  };
  for (const appsCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a fresh world, so no stored list or process list leaks between cases.
    choicesWorld w;
    w.store([&](core::State& st) {
      st.AlwaysVPN = c.always;
      st.NeverVPN = c.never;
    });
    // The fake desktop answers runningPrograms with this list; nullopt stands for no process list
    // at all.
    w.desk->running = c.running;
    std::vector<std::string> got;
    const std::vector<AppChoice> apps = w.app->Apps().value();
    for (const AppChoice& a : apps) got.push_back(a.name + " " + a.choice + " " + a.autoRule);
    EXPECT_EQ(got, c.want);
  }
}

TEST(AppsTest, JSONFormIsDeclaredOrderAndAnEmptyListIsAList) {
  // The JSON keys keep the declared order, and autoRule is written under the key "auto".
  EXPECT_EQ(base::json::Write(toJSON(AppChoice{.name = "a", .choice = "auto", .autoRule = ""})),
            R"({"name":"a","choice":"auto","auto":""})");
  choicesWorld w;
  // With nothing stored and no process list, the bound "Apps" call still answers an empty JSON
  // array, not null.
  auto listed = AppBindings().Bind(w.app).Call("Apps", base::json::Value::array());
  ASSERT_TRUE(listed) << listed.error().text();
  EXPECT_EQ(base::json::Write(*listed), "[]");
}

// --- SetApp ---

struct setAppCase {
  std::string what;
  std::optional<std::vector<std::string>> always, never;
  std::string name, choice;
  std::vector<std::string> wantAlways, wantNever;
  bool reapplied;
};

TEST(SetAppTest, StoresTheCleanNameAndReapplies) {
  // `reapplied` tells whether a tunnel start is expected: cases whose name trims to nothing or to
  // a dot stop before any write or re-apply.
  const std::vector<setAppCase> cases = {
      {"a Windows path", {}, {}, "C:\\Program Files\\Foo\\Foo.exe", "always", {"Foo.exe"}, {}, true},
      {"a path with a trailing slash", {}, {}, "/usr/bin/steam/", "never", {}, {"steam"}, true},
      {"blanks around the name", {}, {}, "C:\\Games\\ Foo.exe \t", "never", {}, {"Foo.exe"}, true},
      {"blanks after the last slash", {}, {}, "/usr/bin/ ", "never", {}, {}, false},
      {"white space only", L({"a"}), {}, " \t\n", "always", {"a"}, {}, false},
      {"a dot", {}, {}, ".", "never", {}, {}, false},
      {"a dot after a slash", {}, {}, "C:\\x\\.", "never", {}, {}, false},
      {"moves between the lists, ignoring case", {}, L({"foo.exe", "bar"}), "FOO.EXE", "always", {"FOO.EXE"},
       {"bar"}, true},
      {"auto only removes", L({"Foo", "foo", "bar"}), L({"FOO"}), "foo", "auto", {"bar"}, {}, true},
      {"an unknown choice only removes", L({"foo"}), {}, "foo", "maybe", {}, {}, true},
  };
  for (const setAppCase& c : cases) {
    SCOPED_TRACE(c.what);
    choicesWorld w;
    w.world.InstallList(3);
    w.store([&](core::State& st) {
      st.AlwaysVPN = c.always;
      st.NeverVPN = c.never;
    });
    // With the tunnel reported as started, the re-apply really calls Start, so the start count
    // shows whether SetApp reached it.
    w.vpn.status = engine::statusStarted;
    w.app->SetApp(c.name, c.choice);
    w.app.reset();  // waits for the re-apply
    const core::State st = w.core().State().value();
    EXPECT_EQ(names(st.AlwaysVPN), c.wantAlways);
    EXPECT_EQ(names(st.NeverVPN), c.wantNever);
    EXPECT_EQ(w.vpn.starts.size(), c.reapplied ? 1u : 0u);
    if (c.reapplied && !w.vpn.starts.empty()) {
      // Each name on the always list appears quoted in the configuration passed to Start.
      for (const std::string& n : c.wantAlways) EXPECT_THAT(w.vpn.starts[0], HasSubstr("\"" + n + "\""));
    }
  }
}

// While stopped the name is still stored, but reapply returns without starting the tunnel.
TEST(SetAppTest, NoReapplyWhileStopped) {
  choicesWorld w;
  w.app->SetApp("foo", "always");
  w.app.reset();
  EXPECT_THAT(names(w.core().State().value().AlwaysVPN), ElementsAre("foo"));
  EXPECT_THAT(w.vpn.starts, IsEmpty());
}

// --- SetAutoConnect ---

TEST(SetAutoConnectTest, WritesTheEntryThenStoresAndSendsTheView) {
  choicesWorld w;
  // attachWindow clears the startup events, so exactly one view must follow each call.
  w.attachWindow();
  ASSERT_TRUE(w.app->SetAutoConnect(true));
  EXPECT_TRUE(w.core().State().value().ConnectOnStart);
  auto events = w.window->take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "view");
  EXPECT_EQ(events[0].second["autoConnect"], true);

  ASSERT_TRUE(w.app->SetAutoConnect(false));
  EXPECT_FALSE(w.core().State().value().ConnectOnStart);
  events = w.window->take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].second["autoConnect"], false);
}

TEST(SetAutoConnectTest, AFailedEntryChangesNothing) {
  choicesWorld w;
  w.attachWindow();
  w.desk->entryFailure = "mkdir /home/x/.config/autostart: permission denied";
  auto r = w.app->SetAutoConnect(true);
  ASSERT_FALSE(r);
  // The desktop's error text is returned unchanged.
  EXPECT_EQ(r.error().text(), "mkdir /home/x/.config/autostart: permission denied");
  EXPECT_FALSE(w.core().State().value().ConnectOnStart);
  // No view is sent, because SetAutoConnect returns before emit when the entry fails.
  EXPECT_EQ(w.window->count(), 0u);
}

TEST(SetAutoConnectTest, AFailedStoreIsAnsweredAfterTheView) {
  choicesWorld w;
  w.attachWindow();
  // Settings that cannot be flushed to the disk make every write fail.
  const int rc = core::test::inChild([&] {
    if (!core::test::failCalls(core::test::failing::syncing, EIO)) return 10;
    if (w.app->SetAutoConnect(true)) return 1;
    // The entry was written before the store failed.
    if (!w.desk->entry) return 2;
    // One view is sent even though the store failed.
    if (w.window->count() != 1u) return 3;
    return 0;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_FALSE(w.core().State().value().ConnectOnStart);
}

// --- Usage ---

TEST(UsageTest, DaysOrTheOfflineText) {
  struct usageCase {
    std::string what;
    std::optional<testing::FakeReply> reply;  // none: the service is gone
    std::string want;
  };
  // The offline text as it appears in the usage JSON.
  const std::string offline = R"("error":"Could not reach the Calvimere server. Check your internet and try again.")";
  // Both an empty day list and a missing one come out as null; a 403 refusal is shown as offline,
  // unlike in SendSupport.
  const std::vector<usageCase> cases = {
      {"days in the service's order",
       testing::FakeReply::JSON(200, R"({"days":[{"day":"2026-03-02","bytes":5},{"day":"2026-03-01","bytes":7}]})"),
       R"({"days":[{"day":"2026-03-02","bytes":5},{"day":"2026-03-01","bytes":7}]})"},
      {"no days", testing::FakeReply::JSON(200, R"({"days":[]})"), R"({"days":null})"},
      {"days left out", testing::FakeReply::JSON(200, R"({})"), R"({"days":null})"},
      {"a refusal", testing::FakeReply::JSON(403, R"({"error":"No plan"})"), R"({"days":null,)" + offline + "}"},
      {"no answer", std::nullopt, R"({"days":null,)" + offline + "}"},
  };
  for (const usageCase& c : cases) {
    SCOPED_TRACE(c.what);
    choicesWorld w;
    w.world.InstallList(3);
    w.world.LogIn("tok");
    if (c.reply) {
      w.world.service().Answer("GET", "/api/usage", *c.reply);
    } else {
      w.world.service().Stop();
    }
    EXPECT_EQ(base::json::Write(toJSON(w.app->Usage())), c.want);
  }
}

// --- Pings ---

TEST(PingsTest, MeasuresOnlyWhileTheTunnelIsDown) {
  // Starting counts as running, so only the stopped and stopping states measure.
  for (const engine::Status& s :
       {engine::statusStopped, engine::statusStopping, engine::statusStarting, engine::statusStarted}) {
    SCOPED_TRACE(s);
    choicesWorld w;
    w.world.InstallList(3);
    w.vpn.status = s;
    const std::vector<core::LocationPing> got = w.app->Pings();
    if (s == engine::statusStarted || s == engine::statusStarting) {
      EXPECT_THAT(got, IsEmpty());
      // `measured` counts calls of the fixture's measure function; zero means no location was
      // measured.
      EXPECT_EQ(*w.measured, 0);
    } else {
      // The fixture's measure function answers 7 ms for each location.
      EXPECT_THAT(got, ElementsAre(core::LocationPing{.Name = "Tokyo", .Ms = 7}));
      EXPECT_EQ(*w.measured, 1);
    }
  }
}

// --- SendSupport ---

TEST(SendSupportTest, SendsTheTrimmedMessageWithTheReportAndLog) {
  struct supportCase {
    std::string what;
    std::string message;
    bool attach;
    engine::Status status;
    std::string log;
    std::string wantBody;
    std::vector<std::string> wantLogParts;  // in order; empty: no report
    bool wantHeading;
  };
  // The first case trims blanks, an ideographic space and a line break, and ignores the log
  // because no report is asked; the second has an empty log, so no heading; the third counts
  // Starting as connected.
  const std::vector<supportCase> cases = {
      {"no report", " \u3000hello\n ", false, engine::statusStopped, "warn", "hello", {}, false},
      {"report without a helper log", "hi", true, engine::statusStopped, "", "hi", {"Time: ", "VPN: not connected"},
       false},
      {"report and log while running", "hi", true, engine::statusStarting, "WARN x\nERROR y", "hi",
       {"Time: ", "VPN: connected", "Route test: skipped", "\nVPN log (warnings and errors only):\nWARN x\nERROR y"},
       true},
  };
  for (const supportCase& c : cases) {
    SCOPED_TRACE(c.what);
    choicesWorld w;
    w.world.InstallList(3);
    w.world.LogIn("tok");
    w.world.service().Answer("POST", "/api/support", testing::FakeReply::JSON(200, "{}"));
    w.vpn.status = c.status;
    w.vpn.log = c.log;
    ASSERT_TRUE(w.app->SendSupport(c.message, c.attach));
    std::optional<testing::FakeRequest> sent;
    // The last request to the support path is the one checked.
    for (const auto& r : w.world.service().Requests()) {
      if (r.path == "/api/support") sent = r;
    }
    ASSERT_TRUE(sent);
    auto body = base::json::Parse(sent->body);
    ASSERT_TRUE(body);
    EXPECT_EQ(body->value()["body"], c.wantBody);
    const std::string log = body->value()["log"].get<std::string>();
    if (c.wantLogParts.empty()) {
      EXPECT_EQ(log, "");
      EXPECT_THAT(w.vpn.logAsked, IsEmpty());
      continue;
    }
    // The engine log is asked for exactly once, with 8192.
    EXPECT_THAT(w.vpn.logAsked, ElementsAre(8192));
    std::size_t at = 0;
    // Each part is searched from the end of the previous match, so the parts must appear in this
    // order.
    for (const std::string& part : c.wantLogParts) {
      const std::size_t found = log.find(part, at);
      ASSERT_NE(found, std::string::npos) << part << " in " << log;
      at = found + part.size();
    }
    EXPECT_EQ(log.find("VPN log (warnings") != std::string::npos, c.wantHeading);
    if (c.wantHeading) {
      EXPECT_EQ(at, log.size());  // the log is last
    }
  }
}

TEST(SendSupportTest, FailuresAndAnEmptyMessage) {
  struct failCase {
    std::string what;
    std::string message;
    std::optional<testing::FakeReply> reply;  // none: the service is gone
    std::string want;
    bool sent;
  };
  // Blanks never reach the service; a 429 passes its message on; a 500 without one gives "Server
  // error (500)"; no answer gives the offline text.
  const std::vector<failCase> cases = {
      {"blanks and line breaks", " \n\t \r\n", testing::FakeReply::JSON(200, "{}"), "Write a message first", false},
      {"a refusal passes its message on", "hi", testing::FakeReply::JSON(429, R"({"error":"Too many messages"})"),
       "Too many messages", true},
      {"a refusal without a message", "hi", testing::FakeReply::JSON(500, "{}"), "Server error (500)", true},
      {"no answer", "hi", std::nullopt, std::string(offlineText), false},
  };
  for (const failCase& c : cases) {
    SCOPED_TRACE(c.what);
    choicesWorld w;
    w.world.InstallList(3);
    w.world.LogIn("tok");
    if (c.reply) {
      w.world.service().Answer("POST", "/api/support", *c.reply);
    } else {
      w.world.service().Stop();
    }
    auto r = w.app->SendSupport(c.message, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.want);
    if (!c.reply) {
      EXPECT_TRUE(r.error().Is(core::errCouldNotReach));
    }
    // Counts the requests that reached the support path, which shows whether the message was sent
    // at all.
    EXPECT_EQ(w.world.service().Count("/api/support"), c.sent ? 1u : 0u);
  }
}

// --- Inbox and MarkAllRead ---

TEST(InboxTest, StoredOrderAndMarkAllReadSendsTheView) {
  choicesWorld w;
  // A new data folder has an empty inbox.
  EXPECT_THAT(w.app->Inbox(), IsEmpty());
  ASSERT_TRUE(w.core().updateInbox([](std::vector<core::StoredMessage>) {
    return std::vector<core::StoredMessage>{{.ID = 9, .Title = "c", .Body = "", .CreatedAt = 3, .Read = false},
                                            {.ID = 4, .Title = "b", .Body = "", .CreatedAt = 2, .Read = true},
                                            {.ID = 2, .Title = "a", .Body = "", .CreatedAt = 1, .Read = false}};
  }));
  std::vector<std::int64_t> ids;
  for (const core::StoredMessage& m : w.app->Inbox()) ids.push_back(m.ID);
  // Messages come back in the order they were stored.
  EXPECT_THAT(ids, ElementsAre(9, 4, 2));

  w.attachWindow();
  // Messages 9 and 2 are unread.
  EXPECT_EQ(w.app->View().value().Unread, 2);
  w.app->MarkAllRead();
  for (const core::StoredMessage& m : w.app->Inbox()) EXPECT_TRUE(m.Read) << m.ID;
  auto events = w.window->take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "view");
  // Marking all read sends one view whose unread count is 0.
  EXPECT_EQ(events[0].second["unread"], 0);
}

// --- Through the system's own desktop calls: ps and xdg-open found on PATH ---

class SystemDesktopChoicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/calvimere-choices-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    oldPath_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (dir_ + ":" + oldPath_).c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", oldPath_.c_str(), 1);
    std::filesystem::remove_all(dir_);
  }
  void script(const std::string& name, const std::string& body) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path) << "#!/bin/sh\n" << body;
    // The scripts must be executable for the PATH lookup to run them.
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
  }
  std::string dir_;
  std::string oldPath_;
};

TEST_F(SystemDesktopChoicesTest, RunningProgramsAndOpenedAddress) {
  // The test binary's own name in upper case, to show that the program hides itself whatever the
  // case.
  const std::string self = base::BaseName(*base::ExecutablePath());
  std::string upper = self;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // The full path and the bare "firefox" yield a single "firefox" entry, "bash" merges with the
  // stored "Bash", and the upper-case own name is dropped.
  script("ps", "printf '%s\\n' ' 10 1  /usr/bin/firefox' ' 11 1 " + upper + "' ' 12 1 bash' ' 13 1 firefox'\n");
  // Writing to a temporary file and then moving it means the reader never sees a half-written
  // address.
  script("xdg-open", "printf '%s' \"$1\" > '" + dir_ + "/opened.tmp' && mv '" + dir_ + "/opened.tmp' '" + dir_ +
                         "/opened'\n");
  choicesWorld w(true);
  w.world.InstallList(3);
  w.setConfig(pages);
  w.store([](core::State& st) { st.NeverVPN = std::vector<std::string>{"Bash"}; });

  std::vector<std::string> got;
  const std::vector<AppChoice> apps = w.app->Apps().value();
  for (const AppChoice& a : apps) got.push_back(a.name + " " + a.choice);
  EXPECT_THAT(got, ElementsAre("Bash never", "firefox auto"));

  w.app->Open("privacy");
  std::string opened;
  // Polls for up to 3000 × 10 ms = 30 s, since the script may run after Open returns.
  for (int i = 0; i < 3000 && opened.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream in(dir_ + "/opened");
    std::getline(in, opened);
  }
  EXPECT_EQ(opened, "https://calvimere.example/privacy");
}

TEST_F(SystemDesktopChoicesTest, NoProcessListGivesAnEmptyList) {
  // A failing ps gives no process list, and with nothing stored the list is empty.
  script("ps", "exit 1\n");
  choicesWorld w(true);
  EXPECT_THAT(w.app->Apps().value(), IsEmpty());
}


}  // namespace
}  // namespace calvimere::app::test
