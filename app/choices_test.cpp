// The program choices, usage, support, inbox and link commands of App, on a real core over a temporary data folder
// whose service is a scripted HTTPS fake, with a fake tunnel and fake desktop calls.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/app.h"
#include "base/json.h"
#include "base/path.h"
#include "base/process.h"
#include "core/apps.h"
#include "core/core_fixture_test.h"

namespace calvimere::app {
namespace {

using core::test::CoreWorld;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

class fakeVPN : public helper::VPN {
 public:
  std::string Log(std::int64_t n) override {
    std::lock_guard lock(mu);
    logAsked.push_back(n);
    return log;
  }
  void SetOnStatus(engine::StatusCallback) override {}
  base::Result<void> Start(std::string_view config) override {
    std::lock_guard lock(mu);
    starts.emplace_back(config);
    status = engine::statusStarted;
    return base::Ok();
  }
  engine::Status Status() override {
    std::lock_guard lock(mu);
    return status;
  }
  void Stop() override {
    std::lock_guard lock(mu);
    status = engine::statusStopped;
  }

  std::mutex mu;
  engine::Status status = engine::statusStopped;
  std::string log;
  std::vector<std::int64_t> logAsked;
  std::vector<std::string> starts;
};

class recordingWindow : public WindowContext {
 public:
  void Emit(std::string_view name, const base::json::Value& value) override {
    std::lock_guard lock(mu);
    events.emplace_back(std::string(name), value);
  }
  base::Result<std::string> Ask(const shell::Question&) override { return base::Error::New("no dialogs here"); }
  void Minimise() override {}
  void Show() override {}
  void Unminimise() override {}
  void Quit() override {}

  std::vector<std::pair<std::string, base::json::Value>> take() {
    std::lock_guard lock(mu);
    return std::exchange(events, {});
  }
  std::size_t count() {
    std::lock_guard lock(mu);
    return events.size();
  }

  std::mutex mu;
  std::vector<std::pair<std::string, base::json::Value>> events;
};

// What the fake desktop was asked and answers.
struct desktopLog {
  std::mutex mu;
  std::vector<std::string> opened;
  std::optional<std::vector<std::string>> running;
  std::string self = "calvimere-vpn";
  bool entry = false;  // the start-at-login entry exists
  std::optional<std::string> entryFailure;
  int entryWrites = 0;
};

// A core on a temporary folder, a fake tunnel and an App whose desktop calls are recorded. `world` goes last.
struct choicesWorld {
  explicit choicesWorld(bool systemDesktop = false)
      : world([this](CoreWorld& w) {
          w.options.measure = [m = measured](const base::Context&, const std::string&, std::int64_t,
                                             std::chrono::milliseconds) {
            ++*m;
            return core::ConnectTime{.ms = 7, .ok = true};
          };
        }) {
    AppOptions o;
    if (!systemDesktop) {
      o.desktop.isAdmin = [] { return false; };
      o.desktop.portable = [] { return false; };
      o.desktop.startsWithComputer = [d = desk] {
        std::lock_guard lock(d->mu);
        return d->entry;
      };
      o.desktop.setStartWithComputer = [d = desk](bool on) -> base::Result<void> {
        std::lock_guard lock(d->mu);
        ++d->entryWrites;
        if (d->entryFailure) return base::Error::New(*d->entryFailure);
        d->entry = on;
        return base::Ok();
      };
      o.desktop.openURL = [d = desk](const std::string& address) -> base::Result<void> {
        std::lock_guard lock(d->mu);
        d->opened.push_back(address);
        return base::Ok();
      };
      o.desktop.runningPrograms = [d = desk] {
        std::lock_guard lock(d->mu);
        return d->running;
      };
      o.desktop.programBaseName = [d = desk] {
        std::lock_guard lock(d->mu);
        return d->self;
      };
    }
    o.desktop.notify = [](const std::string&, const std::string&) {};
    o.desktop.cleanupOldVersion = [] { return base::Result<void>(base::Ok()); };
    // The background loop runs one check and ends.
    o.sleepUntil = [](Clock::time_point) { return false; };
    app = NewApp(world.core(), vpn, {}, std::move(o));
  }
  ~choicesWorld() { app.reset(); }  // joins the App's tasks before the core goes

  core::Core& core() { return world.core(); }

  // Hands a window to the App and waits for the view that ends the first background check, so that the events
  // recorded afterwards are the command's own.
  void attachWindow() {
    app->startup(window);
    for (int i = 0; i < 1000 && window->count() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GT(window->count(), 0u);
    window->take();
  }

  // The remote settings in force, changed by `change`.
  void setConfig(const std::function<void(core::AppConfig&)>& change) {
    core::ServerListData list = core().list().Current();
    change(list.Config);
    core().list().set(list);
  }

  void store(const std::function<void(core::State&)>& change) { ASSERT_TRUE(core().UpdateState(change).result); }

  std::vector<std::string> opened() {
    std::lock_guard lock(desk->mu);
    return desk->opened;
  }

  std::shared_ptr<std::atomic<int>> measured = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<desktopLog> desk = std::make_shared<desktopLog>();
  CoreWorld world;
  fakeVPN vpn;
  std::shared_ptr<recordingWindow> window = std::make_shared<recordingWindow>();
  std::shared_ptr<App> app;
};

using names_t = std::optional<std::vector<std::string>>;
names_t L(std::initializer_list<std::string> n) { return std::vector<std::string>(n); }
std::vector<std::string> names(const names_t& l) { return l.value_or(std::vector<std::string>{}); }

// --- Apps ---

struct appsCase {
  std::string what;
  std::optional<std::vector<std::string>> always, never, running;
  std::vector<std::string> want;  // "name choice auto"
};

TEST(AppsTest, ListsStoredAndRunningProgramsInOrder) {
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
    choicesWorld w;
    w.store([&](core::State& st) {
      st.AlwaysVPN = c.always;
      st.NeverVPN = c.never;
    });
    w.desk->running = c.running;
    std::vector<std::string> got;
    for (const AppChoice& a : w.app->Apps()) got.push_back(a.name + " " + a.choice + " " + a.autoRule);
    EXPECT_EQ(got, c.want);
  }
}

TEST(AppsTest, JSONFormIsDeclaredOrderAndAnEmptyListIsAList) {
  EXPECT_EQ(base::json::Write(toJSON(AppChoice{.name = "a", .choice = "auto", .autoRule = ""})),
            R"({"name":"a","choice":"auto","auto":""})");
  choicesWorld w;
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
    w.vpn.status = engine::statusStarted;
    w.app->SetApp(c.name, c.choice);
    w.app.reset();  // waits for the re-apply
    const core::State st = w.core().State();
    EXPECT_EQ(names(st.AlwaysVPN), c.wantAlways);
    EXPECT_EQ(names(st.NeverVPN), c.wantNever);
    EXPECT_EQ(w.vpn.starts.size(), c.reapplied ? 1u : 0u);
    if (c.reapplied && !w.vpn.starts.empty()) {
      for (const std::string& n : c.wantAlways) EXPECT_THAT(w.vpn.starts[0], HasSubstr("\"" + n + "\""));
    }
  }
}

TEST(SetAppTest, NoReapplyWhileStopped) {
  choicesWorld w;
  w.app->SetApp("foo", "always");
  w.app.reset();
  EXPECT_THAT(names(w.core().State().AlwaysVPN), ElementsAre("foo"));
  EXPECT_THAT(w.vpn.starts, IsEmpty());
}

// --- SetAutoConnect ---

TEST(SetAutoConnectTest, WritesTheEntryThenStoresAndSendsTheView) {
  choicesWorld w;
  w.attachWindow();
  ASSERT_TRUE(w.app->SetAutoConnect(true));
  EXPECT_TRUE(w.core().State().ConnectOnStart);
  auto events = w.window->take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "view");
  EXPECT_EQ(events[0].second["autoConnect"], true);

  ASSERT_TRUE(w.app->SetAutoConnect(false));
  EXPECT_FALSE(w.core().State().ConnectOnStart);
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
  EXPECT_EQ(r.error().text(), "mkdir /home/x/.config/autostart: permission denied");
  EXPECT_FALSE(w.core().State().ConnectOnStart);
  EXPECT_EQ(w.window->count(), 0u);
}

TEST(SetAutoConnectTest, AFailedStoreIsAnsweredAfterTheView) {
  choicesWorld w;
  w.attachWindow();
  // A folder where the settings file's temporary copy must go makes every write fail.
  ASSERT_EQ(::mkdir((w.world.settingsPath() + ".tmp").c_str(), 0755), 0);
  auto r = w.app->SetAutoConnect(true);
  EXPECT_FALSE(r);
  EXPECT_TRUE(w.desk->entry);
  EXPECT_FALSE(w.core().State().ConnectOnStart);
  EXPECT_EQ(w.window->count(), 1u);
}

// --- Usage ---

TEST(UsageTest, DaysOrTheOfflineText) {
  struct usageCase {
    std::string what;
    std::optional<testing::FakeReply> reply;  // none: the service is gone
    std::string want;
  };
  const std::string offline = R"("error":"Could not reach the Calvimere server. Check your internet and try again.")";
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
  for (const engine::Status& s :
       {engine::statusStopped, engine::statusStopping, engine::statusStarting, engine::statusStarted}) {
    SCOPED_TRACE(s);
    choicesWorld w;
    w.world.InstallList(3);
    w.vpn.status = s;
    const std::vector<core::LocationPing> got = w.app->Pings();
    if (s == engine::statusStarted || s == engine::statusStarting) {
      EXPECT_THAT(got, IsEmpty());
      EXPECT_EQ(*w.measured, 0);
    } else {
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
    for (const auto& r : w.world.service().Requests()) {
      if (r.path == "/api/support") sent = r;
    }
    ASSERT_TRUE(sent);
    auto body = base::json::Parse(sent->body);
    ASSERT_TRUE(body);
    EXPECT_EQ((*body)["body"], c.wantBody);
    const std::string log = (*body)["log"].get<std::string>();
    if (c.wantLogParts.empty()) {
      EXPECT_EQ(log, "");
      EXPECT_THAT(w.vpn.logAsked, IsEmpty());
      continue;
    }
    EXPECT_THAT(w.vpn.logAsked, ElementsAre(8192));
    std::size_t at = 0;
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
    EXPECT_EQ(w.world.service().Count("/api/support"), c.sent ? 1u : 0u);
  }
}

// --- Inbox and MarkAllRead ---

TEST(InboxTest, StoredOrderAndMarkAllReadSendsTheView) {
  choicesWorld w;
  EXPECT_THAT(w.app->Inbox(), IsEmpty());
  w.core().updateInbox([](std::vector<core::StoredMessage>) {
    return std::vector<core::StoredMessage>{{.ID = 9, .Title = "c", .Body = "", .CreatedAt = 3, .Read = false},
                                            {.ID = 4, .Title = "b", .Body = "", .CreatedAt = 2, .Read = true},
                                            {.ID = 2, .Title = "a", .Body = "", .CreatedAt = 1, .Read = false}};
  });
  std::vector<std::int64_t> ids;
  for (const core::StoredMessage& m : w.app->Inbox()) ids.push_back(m.ID);
  EXPECT_THAT(ids, ElementsAre(9, 4, 2));

  w.attachWindow();
  EXPECT_EQ(w.app->View().Unread, 2);
  w.app->MarkAllRead();
  for (const core::StoredMessage& m : w.app->Inbox()) EXPECT_TRUE(m.Read) << m.ID;
  auto events = w.window->take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "view");
  EXPECT_EQ(events[0].second["unread"], 0);
}

// --- Open and ShopEmail ---

void pages(core::AppConfig& c) {
  c.SupportEmail = "help@calvimere.example";
  c.Checkout = "https://shop.calvimere.example/buy";
  c.Devices = "https://calvimere.example/devices";
  c.Privacy = "https://calvimere.example/privacy";
  c.Website = "https://calvimere.example/";
}

TEST(OpenTest, AddressesPerTarget) {
  struct openCase {
    std::string target;
    std::string email;  // of the stored account; empty: none stored
    std::optional<bool> shop;
    std::string want;  // empty: nothing opened
  };
  const std::string subject = "Calvimere%20VPN%201.0.0-100%20%28linux%29";
  const std::vector<openCase> cases = {
      {"mail", "", std::nullopt, "mailto:help@calvimere.example?subject=" + subject},
      {"mail", "me@example.com", std::nullopt,
       "mailto:help@calvimere.example?subject=" + subject + "%20%28me@example.com%29"},
      // An e-mail's own "&" and "=" would start further headers of the mail.
      {"mail", "a&cc=x@evil.example", std::nullopt,
       "mailto:help@calvimere.example?subject=" + subject + "%20%28a%26cc%3Dx@evil.example%29"},
      {"source", "me@example.com", std::nullopt,
       "mailto:help@calvimere.example?subject=Source%20code%20request:%20Calvimere%20VPN%201.0.0-100%20%28linux%29"},
      {"shop", "", std::nullopt, "https://shop.calvimere.example/buy"},
      {"shop", "me+1@example.com", true, "https://shop.calvimere.example/buy?email=me%2B1%40example.com"},
      {"shop", "me@example.com", false, ""},
      {"devices", "a b@example.com", false, "https://calvimere.example/devices?email=a+b%40example.com"},
      {"devices", "", std::nullopt, "https://calvimere.example/devices"},
      {"privacy", "me@example.com", std::nullopt, "https://calvimere.example/privacy"},
      {"website", "me@example.com", std::nullopt, "https://calvimere.example/"},
      {"Mail", "", std::nullopt, ""},
      {"", "", std::nullopt, ""},
  };
  for (const openCase& c : cases) {
    SCOPED_TRACE(c.target + " " + c.email);
    choicesWorld w;
    w.world.InstallList(3);
    w.setConfig([&](core::AppConfig& cfg) {
      pages(cfg);
      cfg.Shop = c.shop;
    });
    if (!c.email.empty()) {
      w.store([&](core::State& st) { st.Account = core::AccountInfo{.Email = c.email,
                                                                     .Status = "ACTIVE",
                                                                     .UsedBytes = 0,
                                                                     .LimitBytes = 0,
                                                                     .ExpiresAt = 0,
                                                                     .Devices = 0,
                                                                     .MaxDevices = 0,
                                                                     .Code = "",
                                                                     .Token = ""}; });
    }
    w.app->Open(c.target);
    if (c.want.empty()) {
      EXPECT_THAT(w.opened(), IsEmpty());
    } else {
      EXPECT_THAT(w.opened(), ElementsAre(c.want));
    }
  }
}

TEST(OpenTest, ShopEmail) {
  struct shopCase {
    std::string email;
    std::optional<bool> shop;
    std::string want;
  };
  const std::vector<shopCase> cases = {
      {" \t ", std::nullopt, "https://shop.calvimere.example/buy"},
      {"  Me@Example.com\n", true, "https://shop.calvimere.example/buy?email=Me%40Example.com"},
      {"a&b=c d~e", std::nullopt, "https://shop.calvimere.example/buy?email=a%26b%3Dc+d~e"},
      {"me@example.com", false, ""},
  };
  for (const shopCase& c : cases) {
    SCOPED_TRACE(c.email);
    choicesWorld w;
    w.world.InstallList(3);
    w.setConfig([&](core::AppConfig& cfg) {
      pages(cfg);
      cfg.Shop = c.shop;
    });
    w.app->ShopEmail(c.email);
    if (c.want.empty()) {
      EXPECT_THAT(w.opened(), IsEmpty());
    } else {
      EXPECT_THAT(w.opened(), ElementsAre(c.want));
    }
  }
}

// --- Through the system's own desktop calls: ps and xdg-open found on PATH ---

class systemDesktopTest : public ::testing::Test {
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
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
  }
  std::string dir_;
  std::string oldPath_;
};

TEST_F(systemDesktopTest, RunningProgramsAndOpenedAddress) {
  const std::string self = base::BaseName(*base::ExecutablePath());
  std::string upper = self;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  script("ps", "printf '%s\\n' ' /usr/bin/firefox' '" + upper + "' 'bash' 'firefox'\n");
  script("xdg-open", "printf '%s' \"$1\" > '" + dir_ + "/opened.tmp' && mv '" + dir_ + "/opened.tmp' '" + dir_ +
                         "/opened'\n");
  choicesWorld w(true);
  w.world.InstallList(3);
  w.setConfig(pages);
  w.store([](core::State& st) { st.NeverVPN = std::vector<std::string>{"Bash"}; });

  std::vector<std::string> got;
  for (const AppChoice& a : w.app->Apps()) got.push_back(a.name + " " + a.choice);
  EXPECT_THAT(got, ElementsAre("Bash never", "firefox auto"));

  w.app->Open("privacy");
  std::string opened;
  for (int i = 0; i < 500 && opened.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream in(dir_ + "/opened");
    std::getline(in, opened);
  }
  EXPECT_EQ(opened, "https://calvimere.example/privacy");
}

TEST_F(systemDesktopTest, NoProcessListGivesAnEmptyList) {
  script("ps", "exit 1\n");
  choicesWorld w(true);
  EXPECT_THAT(w.app->Apps(), IsEmpty());
}

}  // namespace
}  // namespace calvimere::app
