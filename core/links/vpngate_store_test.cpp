// The catalog's refresh against a scripted HTTPS table service on 127.0.0.1, with TCP listeners on the loopback as
// the relays that answer; and the two operations of Core that reach it.
#include <atomic>
#include <cerrno>
#include <exception>
#include <filesystem>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/core.h"
#include "core/core_fixture_test.h"
#include "core/http/http_client.h"
#include "core/testsupport/fixture_test.h"
#include "core/testsupport/syscall_fault_test.h"
#include "core/serverlist/serverlist.h"
#include "core/links/vpngate.h"
#include "core/links/vpngate_fixture_test.h"
#include "testing/account_world.h"

namespace calvimere::core {
namespace {

using namespace std::chrono_literals;
using test::rowSpec;
using test::rowText;
using test::tableText;

// The fixed wall clock of every store in these tests. Stored catalogs are dated relative to it, so
// each case's age is exact: one dated kNowMs - 1000 is one second old.
constexpr std::int64_t kNowMs = 1765862400000;
constexpr auto kTablePath = "/api/iphone/";

rowSpec relayRow(std::string code, int port, std::string proto = "tcp") {
  rowSpec r;
  r.code = code;
  r.name = "Name " + code;
  r.profile.remote = "127.0.0.1 " + std::to_string(port);
  r.profile.proto = std::move(proto);
  return r;
}

// One table service (certificate from a private CA), two relays of which one answers, and a store on a temporary
// data folder whose clock stands at kNowMs.
class CatalogWorld {
 public:
  // The catalog file lies in data/, which is created here so that storing the catalog can succeed,
  // as the first test checks.
  CatalogWorld() { std::filesystem::create_directories(world.dataDir + "/data"); }

  std::string url() const { return world.service.URL("localhost") + kTablePath; }

  // The short limits keep the closed port and the time-out cases quick. caFile makes the download
  // trust the private CA. The fixed clock makes UpdatedAt and every age predictable.
  catalogOptions options() const {
    catalogOptions o;
    o.downloadLimit = 5s;
    o.measure.attemptLimit = 1000ms;
    o.caFile = world.caFile;
    o.wallClock = [] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(kNowMs)); };
    return o;
  }

  // catalogStore cannot be copied; it is returned here by guaranteed copy elision. The lambda
  // holds its own copy of the address.
  catalogStore store(const catalogOptions& o) const {
    return catalogStore(path, [u = url()] { return u; }, o);
  }

  // JP answers on the loopback, KR's port is closed, US speaks UDP.
  std::string table() const {
    // KR comes first in the table, yet it is dropped because its port gave no time while JP's did.
    // US is UDP, so it is kept unmeasured and ranks after JP with PingMs -1.
    return tableText({rowText(relayRow("KR", closed.port())), rowText(relayRow("JP", relay.port())),
                      rowText(relayRow("US", 1194, "udp"))});
  }
  void serve(const std::string& table) {
    world.service.Answer("GET", kTablePath, testing::FakeReply::Text(200, table));
  }
  // Counts requests on the table's path, which tells whether a refresh served the stored catalog
  // or downloaded a new one.
  std::size_t downloads() const { return world.service.Count(kTablePath); }

  // A stored catalog of one country, updated at `updatedAt`.
  std::string storeOld(std::int64_t updatedAt, bool withCountry = true) {
    Catalog c{.Countries = {}, .UpdatedAt = updatedAt};
    if (withCountry) c.Countries.push_back({.Code = "DE", .Name = "Old", .ServerCount = 1, .PingMs = 9, .Entry = {}});
    // The exact bytes are returned so that a test can check the file was left unchanged.
    const std::string bytes = encodeCatalog(c);
    test::writeFile(path, bytes);
    return bytes;
  }

  testing::AccountWorld world;
  test::Listener relay;
  test::ClosedPort closed;
  std::string path = world.dataDir + "/data/catalog.json";
};

// A background context with a deadline, bounding each refresh in these tests.
base::Context within(std::chrono::milliseconds d) { return base::Context::Background().WithTimeout(d); }

TEST(CatalogRefreshTest, DownloadsMeasuresRanksAndStores) {
  CatalogWorld w;
  w.serve(w.table());
  catalogStore s = w.store(w.options());
  // Nothing is stored yet, so the refresh downloads whatever the limit.
  const CatalogAnswer a = s.Refresh(within(10s), 1h);
  ASSERT_TRUE(a.result) << a.result.error().text();

  ASSERT_EQ(a.catalog.Countries.size(), 2U);  // KR's relay did not answer while JP's did
  const Country& jp = a.catalog.Countries[0];
  EXPECT_EQ(jp.Code, "JP");
  EXPECT_GE(jp.PingMs, 0);
  EXPECT_EQ(jp.Entry.Port, w.relay.port());
  EXPECT_EQ(jp.Entry.Source, "vpngate");
  EXPECT_EQ(a.catalog.Countries[1].Code, "US");
  EXPECT_EQ(a.catalog.Countries[1].PingMs, -1);
  // UpdatedAt comes from the options' wallClock, not the system clock.
  EXPECT_EQ(a.catalog.UpdatedAt, kNowMs);

  // The file holds exactly the answered catalog, compact, and reads back the same.
  EXPECT_EQ(test::readFile(w.path), encodeCatalog(a.catalog));
  EXPECT_EQ(s.Load(), a.catalog);
  // The stored file is readable and writable by its owner alone.
  EXPECT_EQ(std::filesystem::status(w.path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // A plain GET with nothing of the program's own on it.
  const auto reqs = w.world.service.Requests();
  ASSERT_EQ(reqs.size(), 1U);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_FALSE(reqs[0].Header("Authorization"));
  EXPECT_FALSE(reqs[0].Header("User-Agent").value_or("").starts_with("CalvimereVPN"));
}

TEST(CatalogRefreshTest, StoredCatalogServesWhileYoungerThanTheLimit) {
  struct Case {
    const char* name;
    std::int64_t updatedAt;
    bool withCountry;
    bool wantDownload;
  } cases[] = {
      {"young", kNowMs - 1000, true, false},
      {"in the future", kNowMs + 3600000, true, true},
      {"a moment ahead of the clock", kNowMs + 1, true, true},
      {"made this very moment", kNowMs, true, false},
      {"exactly as old as the limit", kNowMs - 60000, true, true},
      {"older", kNowMs - 600000, true, true},
      {"young but empty", kNowMs - 1000, false, true},
  };
  for (const Case& c : cases) {
    CatalogWorld w;
    w.serve(w.table());
    const std::string before = w.storeOld(c.updatedAt, c.withCountry);
    catalogStore s = w.store(w.options());
    // The limit is 60s. At kNowMs the age is 0, and 0 >= 0 and 0 < 60000, so the catalog is
    // served. At kNowMs - 60000 the age is 60000, which is not below the limit, so it is
    // refreshed. One millisecond ahead gives an age of -1, which counts as stale.
    const CatalogAnswer a = s.Refresh(within(10s), 60s);
    EXPECT_TRUE(a.result) << c.name;
    EXPECT_EQ(w.downloads(), c.wantDownload ? 1U : 0U) << c.name;
    if (c.wantDownload) {
      EXPECT_EQ(a.catalog.UpdatedAt, kNowMs) << c.name;
      EXPECT_NE(test::readFile(w.path), before) << c.name;
    } else {
      EXPECT_EQ(encodeCatalog(a.catalog), before) << c.name;
      EXPECT_EQ(test::readFile(w.path), before) << c.name;
    }
  }
}

TEST(CatalogRefreshTest, FailuresKeepTheStoredFile) {
  struct Case {
    const char* name;
    std::function<void(CatalogWorld&, catalogOptions&)> setUp;
    std::string wantErrorWithout;  // the error when nothing is stored; "*": any error
    std::string wantErrorWith;     // the error when a catalog is stored; "" : none
    bool wantDialFailed = false;   // the error is a failure to connect or to complete the handshake
  } cases[] = {
      {"status other than 200",
       [](CatalogWorld& w, catalogOptions&) {
         w.world.service.Answer("GET", kTablePath, testing::FakeReply::Text(503, w.table()));
       },
       "VPN Gate returned HTTP 503", "VPN Gate returned HTTP 503"},
      {"body cut off",
       [](CatalogWorld& w, catalogOptions&) {
         auto r = testing::FakeReply::Text(200, w.table());
         // The connection drops after 100 bytes of the reply, so reading the body fails partway.
         r.dropAfter = 100;
         w.world.service.Answer("GET", kTablePath, r);
       },
       "*", "*"},
      {"time-out of the download",
       [](CatalogWorld& w, catalogOptions& o) {
         auto r = testing::FakeReply::Text(200, w.table());
         r.delay = 3s;
         w.world.service.Answer("GET", kTablePath, r);
         // The 3s delay outlasts the 300ms download limit, so the download's own context ends it
         // well within the test's 10s.
         o.downloadLimit = 300ms;
       },
       "*", "*"},
      {"certificate not trusted",
       [](CatalogWorld& w, catalogOptions& o) {
         w.serve(w.table());
         // Without the private CA the handshake with the service fails, which is reported as
         // dialFailed.
         o.caFile.clear();
       },
       "*", "*", true},
      {"no usable row", [](CatalogWorld& w, catalogOptions&) { w.serve(tableText({"a,b,c", "x"})); },
       "No servers are online right now", ""},
  };
  for (const Case& c : cases) {
    for (const bool stored : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (stored ? ", with a stored catalog" : ", nothing stored"));
      CatalogWorld w;
      catalogOptions o = w.options();
      c.setUp(w, o);
      // The stored catalog is two hours old, older than the 1h limit, so each case goes on to the
      // download.
      const std::string before = stored ? w.storeOld(kNowMs - 7200000) : "";
      catalogStore s = w.store(o);
      const CatalogAnswer a = s.Refresh(within(10s), 1h);
      const std::string& want = stored ? c.wantErrorWith : c.wantErrorWithout;
      if (want.empty()) {
        EXPECT_TRUE(a.result);
      } else {
        ASSERT_FALSE(a.result);
        if (want != "*") {
          EXPECT_EQ(a.result.error().text(), want);
        }
        EXPECT_EQ(a.result.error().Has(dialFailed), c.wantDialFailed) << a.result.error().text();
      }
      // Even on failure the answer carries the stored catalog, or the empty one when nothing was
      // stored.
      EXPECT_EQ(encodeCatalog(a.catalog), stored ? before : encodeCatalog({}));
      // No failure creates the file, and none replaces the one stored.
      EXPECT_EQ(std::filesystem::exists(w.path), stored);
      if (stored) {
        EXPECT_EQ(test::readFile(w.path), before);
      }
    }
  }
}

// A stored catalog that could not be read is no empty one: the refresh fails with the read's error, downloads
// nothing and leaves the file as it was, however old it is.
TEST(CatalogRefreshTest, FailedReadEndsTheRefresh) {
  CatalogWorld w;
  w.serve(w.table());
  const std::string before = w.storeOld(kNowMs - 7200000);
  // The scripted service is idle before the child process starts.
  ASSERT_TRUE(w.world.service.WaitUntilIdle());
  const int rc = test::inChild([&] {
    // Exit code 10 means the read failure could not be arranged in the child.
    if (!test::failCalls(test::failing::reading, EIO)) return 10;
    catalogStore s = w.store(w.options());
    const CatalogAnswer a = s.Refresh(within(10s), 1h);
    if (a.result) return 1;
    // The error names the path and the system's reason for the failed read.
    if (a.result.error().text() != "read " + w.path + ": input/output error") return 2;
    if (w.downloads() != 0) return 4;  // the child's service is its own
    return a.catalog.Countries.empty() ? 0 : 3;
  });
  EXPECT_EQ(rc, 0);
  // The parent's service saw no download either.
  EXPECT_EQ(w.downloads(), 0u);
  EXPECT_EQ(test::readFile(w.path), before);
}

// Memory running out in a refresh (here in a measurement) may end the program, and leaves the stored file alone.
TEST(CatalogRefreshTest, RunningOutOfMemoryLeavesTheStoredFile) {
  CatalogWorld w;
  w.serve(w.table());
  const std::string before = w.storeOld(kNowMs - 7200000);
  catalogOptions o = w.options();
  // Every measurement throws. The throw leaves a worker thread's function, and the runtime then
  // calls std::terminate.
  o.measure.measure = [](const base::Context&, const std::string&, std::int64_t, std::chrono::milliseconds)
      -> ConnectTime { throw std::bad_alloc(); };
  catalogStore s = w.store(o);
  const int rc = test::inChild([&] {
    // Termination becomes exit code 3, so the parent can tell it apart from a normal return.
    std::set_terminate([] { ::_exit(3); });
    (void)s.Refresh(within(10s), 1h);
    return 0;
  });
  EXPECT_EQ(rc, 3);  // the refusal reached the measurement and ended the program
  // The file is written only after measuring, so it is still the stored one.
  EXPECT_EQ(test::readFile(w.path), before);
}

TEST(CatalogRefreshTest, UnreachableTableKeepsTheStoredCatalog) {
  CatalogWorld w;
  const std::string before = w.storeOld(kNowMs - 7200000);
  // Nothing listens at this address, so the connection is refused. The refresh answers the stored
  // catalog with a dialFailed error.
  catalogStore s(w.path, [&] { return "https://127.0.0.1:" + std::to_string(w.closed.port()) + "/"; }, w.options());
  const CatalogAnswer a = s.Refresh(within(10s), 1h);
  ASSERT_FALSE(a.result);
  EXPECT_TRUE(a.result.error().Has(dialFailed)) << a.result.error().text();
  EXPECT_EQ(encodeCatalog(a.catalog), before);
  EXPECT_EQ(test::readFile(w.path), before);
}

TEST(CatalogRefreshTest, BodyBeyondTheCapIsIgnored) {
  CatalogWorld w;
  const std::string head = tableText({rowText(relayRow("JP", w.relay.port()))});
  // The last 3 bytes of head are the "*\r\n" end line. The FR row is spliced in before a new end
  // line.
  const std::string full = head.substr(0, head.size() - 3) + rowText(relayRow("FR", w.relay.port())) + "\r\n*\r\n";
  w.serve(full);
  catalogOptions o = w.options();
  // The cap lets through head's first size-3 bytes and 43 bytes of the FR row. That partial row
  // fails parsing and is skipped.
  o.bodyCap = head.size() + 40;  // cuts the second row
  catalogStore s = w.store(o);
  const CatalogAnswer a = s.Refresh(within(10s), 1h);
  ASSERT_TRUE(a.result) << a.result.error().text();
  ASSERT_EQ(a.catalog.Countries.size(), 1U);
  EXPECT_EQ(a.catalog.Countries[0].Code, "JP");
}

TEST(CatalogRefreshTest, UnwritableFileStillAnswersTheNewCatalog) {
  CatalogWorld w;
  w.serve(w.table());
  // A plain file stands where the store's folder should be, so writing the catalog fails.
  test::writeFile(w.world.dataDir + "/blocker", "a file where a folder should be");
  catalogStore s(w.world.dataDir + "/blocker/catalog.json", [u = w.url()] { return u; }, w.options());
  const CatalogAnswer a = s.Refresh(within(10s), 1h);
  EXPECT_TRUE(a.result);
  EXPECT_EQ(a.catalog.Countries.size(), 2U);
  // Reading a path through a file fails, and Load turns that into the empty catalog.
  EXPECT_TRUE(s.Load().Countries.empty());
}

TEST(CatalogStoreConcurrencyTest, RefreshesRunOneAfterAnother) {
  CatalogWorld w;
  w.serve(w.table());
  catalogStore s = w.store(w.options());
  std::vector<CatalogAnswer> answers(4);
  std::vector<std::thread> tasks;
  // Each thread writes only its own slot of answers.
  for (auto& slot : answers) tasks.emplace_back([&] { slot = s.Refresh(within(10s), 1h); });
  for (auto& t : tasks) t.join();
  // The first refresh stores a catalog; the others wait for it and find it fresh.
  EXPECT_EQ(w.downloads(), 1U);
  for (const CatalogAnswer& a : answers) {
    EXPECT_TRUE(a.result);
    // Entries carry IDs from newID, so the answers are equal only when the later refreshes served
    // the stored catalog rather than building their own.
    EXPECT_EQ(a.catalog, answers[0].catalog);
  }
}

// A list in force whose remote settings carry these members.
void installConfig(test::CoreWorld& w, std::int64_t version, const std::string& configJSON) {
  // A signed server list of the given version, with one VLESS link and the given remote settings
  // as its "config".
  const std::string payload = R"({"version":)" + std::to_string(version) + R"(,"api":[],"links":[")" +
                              testing::VLESSLink("127.0.0.1", "Tokyo") + R"("],"config":)" + configJSON + "}";
  auto opened = OpenServerList(w.world.maker.Envelope(payload), w.world.maker.PublicKey(), w.world.maker.Key());
  ASSERT_TRUE(opened.has_value());
  // Makes it the list in force, whose config the Core's catalog operations read at each call.
  w.core().list().set(*opened);
}

void useWorldCA(test::CoreWorld& w) {
  // Set before the Core is made, so its catalog store trusts the service's private CA.
  w.options.catalog.caFile = w.world.caFile;
  w.options.catalog.measure.attemptLimit = 1000ms;
}

TEST(CoreCatalogTest, SwitchOffAnswersEmptyWithoutNetwork) {
  test::CoreWorld w(useWorldCA);
  test::Listener relay;
  w.service().Answer("GET", "/table", testing::FakeReply::Text(200, tableText({rowText(relayRow("JP", relay.port()))})));
  installConfig(w, 3, R"({"vpnGate":false,"vpnGateAPI":")" + w.service().URL("localhost") + R"(/table"})");
  const std::string stored = encodeCatalog(
      {.Countries = {{.Code = "DE", .Name = "Old", .ServerCount = 1, .PingMs = 9, .Entry = {}}}, .UpdatedAt = 1});
  test::writeFile(w.env.DataDir + "/catalog.json", stored);

  // With the switch off, Core answers the empty catalog even though a file is stored.
  EXPECT_EQ(w.core().Catalog(), Catalog{});
  // A limit of 0ms would force a download if the switch were on. None happens, and the stored file
  // stays as written.
  const CatalogAnswer a = w.core().RefreshCatalog(within(10s), 0ms);
  EXPECT_TRUE(a.result);
  EXPECT_EQ(a.catalog, Catalog{});
  EXPECT_EQ(w.service().Count("/table"), 0U);
  EXPECT_EQ(test::readFile(w.env.DataDir + "/catalog.json"), stored);
}

TEST(CoreCatalogTest, AddressOfTheRemoteSettingsAtEachRefresh) {
  test::CoreWorld w(useWorldCA);
  test::Listener relay;
  const std::string table = tableText({rowText(relayRow("JP", relay.port()))});
  w.service().Answer("GET", "/first", testing::FakeReply::Text(200, table));
  w.service().Answer("GET", "/second", testing::FakeReply::Text(200, table));

  installConfig(w, 3, R"({"vpnGateAPI":")" + w.service().URL("localhost") + R"(/first"})");  // switch absent: on
  const CatalogAnswer a = w.core().RefreshCatalog(within(10s), 1h);
  ASSERT_TRUE(a.result) << a.result.error().text();
  EXPECT_EQ(w.service().Count("/first"), 1U);
  EXPECT_EQ(test::readFile(w.env.DataDir + "/catalog.json"), encodeCatalog(a.catalog));
  EXPECT_EQ(w.core().Catalog(), a.catalog);

  installConfig(w, 4, R"({"vpnGateAPI":")" + w.service().URL("localhost") + R"(/second"})");
  // With a 0ms limit, the catalog just stored (age 0) fails age < maxAge. The refresh therefore
  // asks for the address again and reaches /second.
  const CatalogAnswer b = w.core().RefreshCatalog(within(10s), 0ms);  // every catalog is too old
  ASSERT_TRUE(b.result) << b.result.error().text();
  EXPECT_EQ(w.service().Count("/second"), 1U);
  EXPECT_EQ(w.core().Catalog(), b.catalog);
}

}  // namespace
}  // namespace calvimere::core
