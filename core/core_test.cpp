/*
 * Tests the core's production limits, how it is built on the data folder, how readers share the
 * installed list, how a login is saved, and the route test together with the diagnostic report.
 * Most tests build a CoreWorld, whose scripted HTTPS service on the loopback answers every
 * request. Tests that must fail a system call, or that might block, run in a child process, so a
 * fault or a wait stays out of the rest of the run.
 */
#include "core/core.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.h"
#include "core/core_fixture_test.h"
#include "core/testsupport/fixture_test.h"
#include "core/state/store.h"
#include "core/testsupport/syscall_fault_test.h"
#include "testing/copy.h"

namespace calvimere::core {
namespace {

using namespace std::chrono_literals;
using test::CoreWorld;
using testing::FakeReply;

TEST(EnvTest, UserAgentInsertsEachPartUnchanged) {
  Env e{.DataDir = "", .Version = "1.2.0-77", .VersionCode = 77, .Platform = "linux",
        .OSName = "Ubuntu 24.04 (Noble)", .DeviceName = "my [box]; 2", .AppImage = false};
  // Each part goes in verbatim, even the parentheses, brackets and semicolons that also serve as
  // the agent string's own separators.
  EXPECT_EQ(e.UserAgent(), "CalvimereVPN/1.2.0-77 (Ubuntu 24.04 (Noble); my [box]; 2)");
}

TEST(CoreOptionsTest, ProductionValues) {
  const CoreOptions o;
  auto list = newServerList("/nonexistent/calvimere-test", o.list);
  accountClient account(*list, "UA", o.account);
  // Any well-formed pin will do here, since only the client's options are read.
  const HTTPClientOptions pinned = account.client("https://a.example", std::string(43, 'A') + "=")->options();
  using ms = std::chrono::milliseconds;
  // Each limit is paired with its production value and a name, so a failure says which limit
  // drifted.
  struct Case {
    const char* name;
    ms got;
    ms want;
  } limits[] = {
      {"one whole server-list refresh", o.list.refreshLimit, 20s},
      {"one mirror or web API request", o.list.fetchLimit, 18s},
      {"forced refresh interval", o.list.forcedInterval, 1min},
      {"ordinary refresh interval", o.list.interval, 1h},
      {"account request", o.account.requestLimit, 30s},
      {"account connect", o.account.connectTimeout, 8s},
      {"account handshake", o.account.handshakeTimeout, 10s},
      {"pinned client's connect", pinned.connectTimeout.value_or(ms(0)), 8s},
      {"pinned client's handshake", pinned.handshakeTimeout.value_or(ms(0)), 10s},
      {"pinned client's idle connections", pinned.idleTimeout, 30s},
      {"route test connection", o.routeTestLimit, 4s},
      {"log-out notice", o.logoutLimit, 20s},
      {"read report", o.readReportLimit, 30s},
      {"catalog download", o.catalog.downloadLimit, 45s},
      {"catalog connect attempt", o.catalog.measure.attemptLimit, 2s},
  };
  for (const Case& c : limits) EXPECT_EQ(c.got, c.want) << c.name;
  EXPECT_FALSE(pinned.requestTimeout.has_value());  // the caller's context bounds each request
  EXPECT_EQ(pinned.maxIdlePerHost, 2u);
  EXPECT_FALSE(pinned.environmentProxy);
  EXPECT_FALSE(pinned.followRedirects);
  // 64 << 20 is 64 MiB for the body, and 16 << 20 is 16 MiB for one line.
  EXPECT_EQ(o.catalog.bodyCap, std::size_t{64} << 20);
  EXPECT_EQ(o.catalog.maxLine, std::size_t{16} << 20);
  EXPECT_EQ(o.catalog.measure.slots, 32u);
}

TEST(CoreNewTest, DataFolderIsMadeOrTheErrorReturned) {
  test::TempDir tmp;
  CoreOptions o;
  o.list.builtinLinks = {};
  o.list.builtinMirrors = {};
  Env env;
  env.DataDir = tmp / "a/b/c";
  // Under umask 022 a folder made 0755 keeps 0755 while 0700 stays 0700, so the mode check below
  // can tell them apart. The old umask is restored right after New.
  const mode_t umask = ::umask(022);  // the usual one, under which 0700 and 0755 differ
  auto made = Core::New(env, o);
  ::umask(umask);
  ASSERT_TRUE(made) << made.error().text();
  for (const char* dir : {"a", "a/b", "a/b/c"}) {
    struct stat st {};
    ASSERT_EQ(::stat((tmp / dir).c_str(), &st), 0) << dir;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << dir;
    EXPECT_EQ(st.st_mode & 07777, 0755u) << dir;
  }

  // A regular file in the path makes mkdir fail with "not a directory", and the error names the
  // path that could not be made.
  test::writeFile(tmp / "file", "x");
  env.DataDir = tmp / "file/data";
  auto refused = Core::New(env, o);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "mkdir " + (tmp / "file") + ": not a directory");
}

TEST(CoreNewTest, StoredListIsInForceAtOnce) {
  // The list file is written before Core::New, so the holder loads version 3 during construction,
  // with no refresh.
  CoreWorld w([](CoreWorld& cw) { test::writeFile(cw.env.DataDir + "/server-list.json", cw.world.Envelope(3)); });
  EXPECT_EQ(w.core().ServerList()->Version, 3);
  ASSERT_EQ(w.core().ServerList()->API.size(), 1u);
}

// Readers share the installed list (a full list's routing lists are megabytes); one held across an installation
// keeps reading the list it got.
TEST(CoreTest, ReadersShareTheInstalledList) {
  CoreWorld w([](CoreWorld& cw) { test::writeFile(cw.env.DataDir + "/server-list.json", cw.world.Envelope(3)); });
  const std::shared_ptr<const ServerListData> held = w.core().ServerList();
  EXPECT_EQ(w.core().ServerList().get(), held.get());
  EXPECT_EQ(w.core().OwnServers().get(), w.core().OwnServers().get());

  ServerListData newer = *held;
  newer.Version = 4;
  // Installing replaces the shared pointer rather than changing the list in place, so held still
  // reads version 3.
  w.core().list().set(newer);
  EXPECT_EQ(held->Version, 3);
  EXPECT_EQ(w.core().ServerList()->Version, 4);
  EXPECT_NE(w.core().ServerList().get(), held.get());
}

TEST(CoreNewTest, DataFilesThatAreNotRegularFilesReadAsEmpty) {
  // A FIFO in place of each data file (nobody writes to it), and text after a NUL in the settings: each reads as
  // missing, at once. In a child, so that a read that waits fails the test instead of holding up the run.
  const int status = testing::RunInCopy(
      [] {
        // The world goes before the child answers, taking its folders with it.
        CoreWorld w([](CoreWorld& c) {
          ASSERT_TRUE(base::MakeDirs(c.env.DataDir).ok());
          for (const char* name : {"settings.json", "server-list.json", "inbox.json", "catalog.json"}) {
            // A FIFO with no writer would block an ordinary open for reading, so each data file
            // must be recognised as not regular and read as empty.
            ASSERT_EQ(::mkfifo((c.env.DataDir + "/" + name).c_str(), 0600), 0);
          }
        });
        // Each failed check returns its own code, so the status tells which one failed.
        if (w.core().State().value() != core::State{}) return 1;
        if (w.core().list().Current()->Version != 0) return 2;
        if (!w.core().Inbox().empty()) return 3;
        if (!w.core().Catalog().Countries.empty()) return 4;
        std::filesystem::remove(w.env.DataDir + "/settings.json");
        // The explicit length 26 keeps the NUL and the text after it: 16 characters of JSON, 1 NUL
        // and 9 of "garbage{[". Built from a plain char pointer, the string would stop at the NUL.
        test::writeFile(w.env.DataDir + "/settings.json", std::string("{\"selected\":\"x\"}\0garbage{[", 26));
        if (w.core().State().value() != core::State{}) return 5;
        return 0;
      },
      {.bound = 20});
  EXPECT_EQ(status, 0) << "128 + N: ended by signal N";
}

TEST(CoreTest, AppConfigBeforeAnyListIsTheDefaults) {
  CoreWorld w;
  // No list has been installed, so the current list's Config is empty and WithDefaults fills in
  // every field; the non-empty Website shows that it did.
  EXPECT_EQ(w.core().AppConfig(), AppConfig{}.WithDefaults());
  EXPECT_EQ(w.core().AppConfig().Website, defaultAppConfig().WithDefaults().Website);
  EXPECT_FALSE(w.core().AppConfig().Website.empty());
}

TEST(CoreTest, SaveAccountTellsWhetherTheCodeChanged) {
  CoreWorld w;
  const std::string code1 = "ABCDEFGHJKMN";
  const std::string code2 = "PQRSTUVWXYZ2";
  ASSERT_TRUE(w.core().UpdateState([&](State& s) { s.AccessCode = code1; }).result);
  struct Case {
    std::string code;
    bool changed;
    std::string stored;
  } cases[] = {{"", false, code1}, {code1, false, code1}, {code2, true, code2}, {code2, false, code2}};
  for (const Case& c : cases) {
    AccountInfo info{.Email = "a@b.example", .Status = "ACTIVE", .UsedBytes = 0, .LimitBytes = 0, .ExpiresAt = 0,
                     .Devices = 0, .MaxDevices = 0, .Code = c.code, .Token = "ignored"};
    auto saved = w.core().saveAccount("tok-" + c.code, info);
    EXPECT_TRUE(saved.stored);
    EXPECT_EQ(saved.codeChanged, c.changed) << c.code;
    const State s = w.core().State().value();
    EXPECT_EQ(s.AccessCode, c.stored);
    EXPECT_EQ(s.Token, "tok-" + c.code);
    ASSERT_TRUE(s.Account.has_value());
    EXPECT_EQ(s.Account->Code, "");
    EXPECT_EQ(s.Account->Token, "");
  }
  const std::string file = test::readFile(w.settingsPath());
  // The info's Token "ignored" must never reach the settings file, because applyAccount clears it
  // before storing.
  EXPECT_EQ(file.find("ignored"), std::string::npos);
}

TEST(CoreTest, SaveAccountReportsAWriteFailureWithTheAnswer) {
  CoreWorld w;
  ASSERT_TRUE(w.core().UpdateState([](State& s) { s.AccessCode = "ABCDEFGHJKMN"; }).result);
  // The settings cannot be flushed to the disk, so the write fails.
  const int rc = test::inChild([&] {
    // Returns 10 when the sync calls cannot be made to fail, so a setup fault is kept apart from a
    // wrong answer.
    if (!test::failCalls(test::failing::syncing, EIO)) return 10;
    AccountInfo info;
    info.Code = "PQRSTUVWXYZ2";
    auto saved = w.core().saveAccount("t", info);
    if (saved.stored) return 1;
    // The change ran in memory before the flush failed, so the new code still counts as changed.
    if (!saved.codeChanged) return 2;
    return 0;
  });
  EXPECT_EQ(rc, 0);
  // The failed write left the file as it was, so a fresh read still returns the first code.
  EXPECT_EQ(w.core().State().value().AccessCode, "ABCDEFGHJKMN");
}

TEST(CoreTest, RouteTestAndReportUseTheListInForce) {
  test::Listener up;
  test::ClosedPort closed;
  CoreWorld w;
  // One location answers, one port is closed, and the Hysteria2 link cannot be reached by a TCP
  // connect. The pings come back in list order, the last two as -1.
  w.InstallList(4, {test::vlessLink("127.0.0.1", up.port(), "Up"), test::vlessLink("127.0.0.1", closed.port(), "Down"),
                    testing::Hysteria2Link("127.0.0.1", w.world.identity.Pin(), "Udp")});

  const auto pings = w.core().LocationPings(test::within(5s));
  ASSERT_EQ(pings.size(), 3u);
  EXPECT_EQ(pings[0].Name, "Up");
  EXPECT_GE(pings[0].Ms, 0);
  EXPECT_EQ(pings[1], (LocationPing{"Down", -1}));
  EXPECT_EQ(pings[2], (LocationPing{"Udp", -1}));

  // Running skips the route test, so the report must end with the skipped line.
  const std::string running = w.core().DiagnosticReport(test::within(5s), true, "de");
  EXPECT_NE(running.find("Server list version: 4; routes: 3; account servers: 2\n"), std::string::npos) << running;
  EXPECT_TRUE(running.ends_with("Route test: skipped (VPN connected)\n")) << running;
  EXPECT_NE(running.find("\nApp: 1.0.0-100 (100), desktop linux\nSystem: Debian GNU/Linux 12, Box\nLanguage: de\n"),
            std::string::npos)
      << running;

  const std::string idle = w.core().DiagnosticReport(test::within(5s), false, "");
  EXPECT_NE(idle.find("Route test (TCP connect from this computer):\n  Up: "), std::string::npos) << idle;
  // The two locations that did not answer are listed last, in list order, each as no answer.
  EXPECT_TRUE(idle.ends_with("  Down: no answer\n  Udp: no answer\n")) << idle;
}

TEST(CoreConcurrencyTest, RouteTestDuringAMessageCheck) {
  test::Listener up;
  // Only the account endpoint is asked, so the scripted service handles the message request
  // without refreshes of mirrors or the web API in between.
  CoreWorld w(CoreWorld::askOnlyEndpoints);
  w.InstallList(2, {test::vlessLink("127.0.0.1", up.port(), "Up")});
  w.LogIn("tok");
  FakeReply slow = FakeReply::JSON(200, R"({"messages":[{"id":1,"title":"t","body":"b","created_at":5}],"latest_id":1})");
  slow.delay = 400ms;
  w.service().Answer("GET", "/api/messages", slow);

  std::vector<Message> fresh;
  std::thread check([&] {
    auto r = w.core().CheckMessages(test::within(10s));
    ASSERT_TRUE(r) << r.error().text();
    fresh = *r;
  });
  while (w.service().Count("/api/messages") == 0) std::this_thread::sleep_for(5ms);
  const auto start = std::chrono::steady_clock::now();
  const auto pings = w.core().LocationPings(test::within(10s));  // records wait until the check lets go
  const auto waited = std::chrono::steady_clock::now() - start;
  check.join();
  ASSERT_EQ(pings.size(), 1u);
  EXPECT_GE(pings[0].Ms, 0);
  // The reply is delayed 400 ms and the check was already under way, so at least 200 ms of waiting
  // shows the route test's records waited for msgMu_.
  EXPECT_GE(waited, 200ms);
  ASSERT_EQ(fresh.size(), 1u);
  // latest_id 1 from the reply is stored as LastMessageID.
  EXPECT_EQ(w.core().State().value().LastMessageID, 1);
}

}  // namespace
}  // namespace calvimere::core
