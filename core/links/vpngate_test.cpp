/*
 * Tests for turning parsed VPN Gate servers into ranked countries, for writing and reading the
 * catalog file, for its age, and for timing TCP connections to servers. vpnGateCountries takes
 * servers plus the ConnectTimes that measureVPNGate produces, and the cases fix how servers are
 * filtered, which one becomes a country's entry and which remotes go with it. Catalog tests check
 * the exact encoded bytes, that damaged input loses only what is damaged, and that Age does not
 * overflow. The measuring tests use local listeners or an injected measure function to check
 * deduplication, two attempts per remote, the slot limit, thread shortage and cancellation.
 */
#include "core/links/vpngate.h"

#include <atomic>
#include <limits>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/testsupport/fixture_test.h"
#include "testing/thread_limit.h"

namespace calvimere::core {
namespace {

using namespace std::chrono_literals;

// Builds a server with fixed cert, key, cipher and auth; ca is the only key that varies, so
// passing a different ca gives keys that differ from the chosen server's.
vpnGateServer server(std::string code, std::int64_t score, std::string host, std::int64_t port = 443,
                     std::string network = "tcp", std::string ca = "CA") {
  vpnGateServer s;
  s.countryCode = code;
  s.countryName = "Name " + code;
  s.score = score;
  s.remote = {std::move(host), port, std::move(network)};
  s.ca = std::move(ca);
  s.cert = "CERT";
  s.key = "KEY";
  s.cipher = "AES-128-CBC";
  s.auth = "SHA1";
  return s;
}

// "code count ping host:port [remote remote ...]" of one country.
std::string summary(const Country& c) {
  // PingMs is -1 when the entry had no time, as the expected strings show.
  std::string s = c.Code + " " + std::to_string(c.ServerCount) + " " + std::to_string(c.PingMs) + " " + c.Entry.Host +
                  ":" + std::to_string(c.Entry.Port) + " [";
  for (std::size_t i = 0; i < c.Entry.Remotes.size(); ++i) {
    const OpenVPNRemote& r = c.Entry.Remotes[i];
    s += (i ? " " : "") + r.Host + ":" + std::to_string(r.Port) + "/" + r.Network;
  }
  return s + "]";
}

// Once any TCP remote answered, unanswered TCP servers are dropped in every country (DE vanishes
// in the third case), while UDP servers are kept without a time. Within a country servers rank by
// time, then score, then table order; the first becomes the entry, ServerCount counts every kept
// server, and up to five servers sharing the entry's ca, cert and key become its remotes, the
// entry first.
TEST(VPNGateCountriesTest, FilterChoiceRemotesAndRank) {
  struct Case {
    const char* name;
    std::vector<vpnGateServer> servers;
    ConnectTimes times;
    std::vector<std::string> want;
  } cases[] = {
      {"an unanswered TCP server is dropped when another answered",
       {server("JP", 1, "a"), server("JP", 9, "b")},
       {{{"a", 443, "tcp"}, 50}},
       {"JP 1 50 a:443 [a:443/tcp]"}},
      {"and kept when nothing answered",
       {server("JP", 1, "a"), server("JP", 9, "b")},
       {},
       {"JP 2 -1 b:443 [b:443/tcp a:443/tcp]"}},
      {"UDP countries have no time and rank after measured ones, among them by score",
       {server("US", 5, "u", 1194, "udp"), server("KR", 9, "k", 1194, "udp"), server("JP", 1, "a"),
        server("DE", 1, "d")},
       {{{"a", 443, "tcp"}, 80}},
       {"JP 1 80 a:443 [a:443/tcp]", "KR 1 -1 k:1194 [k:1194/udp]", "US 1 -1 u:1194 [u:1194/udp]"}},
      {"equal times go by score, equal scores keep table order",
       {server("JP", 1, "a"), server("JP", 9, "b"), server("JP", 9, "c")},
       {{{"a", 443, "tcp"}, 30}, {{"b", 443, "tcp"}, 30}, {{"c", 443, "tcp"}, 30}},
       {"JP 3 30 b:443 [b:443/tcp c:443/tcp a:443/tcp]"}},
      {"a server with other keys can be chosen and then stands alone",
       {server("JP", 9, "b"), server("JP", 1, "d", 443, "tcp", "X")},
       {{{"b", 443, "tcp"}, 30}, {{"d", 443, "tcp"}, 10}},
       {"JP 2 10 d:443 [d:443/tcp]"}},
      {"ranked servers of one country: the first five sharing the chosen server's keys",
       {server("JP", 1, "a"), server("JP", 1, "b"), server("JP", 1, "x", 443, "tcp", "OTHER"), server("JP", 1, "c"),
        server("JP", 1, "d"), server("JP", 1, "e"), server("JP", 1, "f")},
       {{{"a", 443, "tcp"}, 60}, {{"b", 443, "tcp"}, 50}, {{"x", 443, "tcp"}, 45}, {{"c", 443, "tcp"}, 40},
        {{"d", 443, "tcp"}, 30}, {{"e", 443, "tcp"}, 20}, {{"f", 443, "tcp"}, 10}},
       {"JP 7 10 f:443 [f:443/tcp e:443/tcp d:443/tcp c:443/tcp b:443/tcp]"}},
      {"remotes are not de-duplicated; a UDP server counts after every measured one",
       {server("JP", 1, "a"), server("JP", 1, "a", 1194, "udp"), server("JP", 3, "a")},
       {{{"a", 443, "tcp"}, 20}},
       {"JP 3 20 a:443 [a:443/tcp a:443/tcp a:1194/udp]"}},
      {"countries tied on time and score keep their first appearance",
       {server("FR", 2, "f"), server("JP", 2, "j"), server("FR", 1, "g"), server("AU", 2, "h")},
       {{{"f", 443, "tcp"}, 15}, {{"j", 443, "tcp"}, 15}, {{"h", 443, "tcp"}, 15}, {{"g", 443, "tcp"}, 90}},
       {"FR 2 15 f:443 [f:443/tcp g:443/tcp]", "JP 1 15 j:443 [j:443/tcp]", "AU 1 15 h:443 [h:443/tcp]"}},
      {"no servers", {}, {}, {}},
  };
  // Countries rank by their entry's time, then score, then first appearance, and countries without
  // a time come after all timed ones, among themselves by score.
  for (const Case& c : cases) {
    std::vector<std::string> got;
    for (const Country& k : vpnGateCountries(c.servers, c.times)) got.push_back(summary(k));
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// Builds the same countries twice to show each call makes new entry IDs of 36 characters, distinct
// per country, so the IDs are overwritten with fixed ones before the bytes are compared.
TEST(VPNGateCountriesTest, EntriesAreFreshOpenVPNEntries) {
  const std::vector<vpnGateServer> servers = {server("JP", 1, "a"), server("KR", 1, "k", 1194, "udp")};
  const ConnectTimes times = {{{"a", 443, "tcp"}, 42}};
  const vpnGateLogin login{.username = "usr", .password = "pwd"};
  const auto first = vpnGateCountries(servers, times, login);
  const auto second = vpnGateCountries(servers, times, login);
  ASSERT_EQ(first.size(), 2U);
  EXPECT_EQ(first[0].Entry.ID.size(), 36U);
  EXPECT_NE(first[0].Entry.ID, second[0].Entry.ID);
  EXPECT_NE(first[0].Entry.ID, first[1].Entry.ID);

  Catalog c{.Countries = first, .UpdatedAt = 1765862400123};
  c.Countries[0].Entry.ID = "00000000-0000-4000-8000-000000000001";
  c.Countries[1].Entry.ID = "00000000-0000-4000-8000-000000000002";
  // The file's bytes: compact, keys in declared order, empty entry fields left out (a country without a time has
  // "pingMs" -1 and an entry without one).
  EXPECT_EQ(encodeCatalog(c),
            R"({"countries":[{"code":"JP","name":"Name JP","serverCount":1,"pingMs":42,"entry":{)"
            R"("id":"00000000-0000-4000-8000-000000000001","name":"Name JP","tier":"FREE","protocol":"OPENVPN",)"
            R"("host":"a","port":443,"source":"vpngate","countryCode":"JP","pingMs":42,"password":"pwd",)"
            R"("remotes":[{"host":"a","port":443,"network":"tcp"}],"caCertificate":"CA","clientCertificate":"CERT",)"
            R"("clientKey":"KEY","cipher":"AES-128-CBC","auth":"SHA1","username":"usr"}},)"
            R"({"code":"KR","name":"Name KR","serverCount":1,"pingMs":-1,"entry":{)"
            R"("id":"00000000-0000-4000-8000-000000000002","name":"Name KR","tier":"FREE","protocol":"OPENVPN",)"
            R"("host":"k","port":1194,"source":"vpngate","countryCode":"KR","password":"pwd",)"
            R"("remotes":[{"host":"k","port":1194,"network":"udp"}],"caCertificate":"CA","clientCertificate":"CERT",)"
            R"("clientKey":"KEY","cipher":"AES-128-CBC","auth":"SHA1","username":"usr"}}],"updatedAt":1765862400123})");
  // Decoding the encoded catalog gives back an equal value, with the left-out fields restored to
  // their defaults.
  EXPECT_EQ(decodeCatalog(encodeCatalog(c)), c);
  // The production sign-in is the relay service's published one.
  EXPECT_EQ(vpnGateCountries(servers, times)[0].Entry.Username, build::vpnGateUsername);
  EXPECT_EQ(vpnGateCountries(servers, times)[0].Entry.Password, build::vpnGatePassword);
}

// Input that is not one complete JSON object yields an empty catalog; inside a valid object a
// field of the wrong type keeps its default (code 1 becomes "", serverCount "2" becomes 0, a
// fractional updatedAt becomes 0), the list item 3 that is not an object is dropped, and a
// countries value that is not a list still keeps updatedAt.
TEST(DecodeCatalogTest, DamageEmptiesOnlyWhatIsDamaged) {
  // Expected result of the wrong-kinds case: only name, pingMs and host survive.
  Country japan{.Code = "", .Name = "Japan", .ServerCount = 0, .PingMs = 7, .Entry = {}};
  japan.Entry.Host = "h";
  struct Case {
    const char* name;
    std::string text;
    Catalog want;
  } cases[] = {
      {"not JSON", "{\"countries\":", {}},
      {"trailing data", R"({"updatedAt":5} x)", {}},
      {"not an object", "[1]", {}},
      {"empty file", "", {}},
      {"countries not a list", R"({"countries":"x","updatedAt":5})", {.Countries = {}, .UpdatedAt = 5}},
      {"fields of the wrong kind",
       R"({"countries":[{"code":1,"name":"Japan","serverCount":"2","pingMs":7,"entry":{"host":"h","port":"x"}},3],)"
       R"("updatedAt":1.5})",
       {.Countries = {japan}, .UpdatedAt = 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(decodeCatalog(c.text), c.want) << c.name;
}

// Age is now minus updatedAt in milliseconds, negative for a future stamp; with updatedAt at the
// int64 minimum the true difference exceeds int64, so it is clamped to the maximum.
TEST(CatalogAgeTest, SinceUpdatedAtWithoutOverflow) {
  const auto now = std::chrono::system_clock::time_point(std::chrono::milliseconds(1765862400000));
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    std::int64_t updatedAt;
    std::int64_t wantMs;
  } cases[] = {
      {1765862400000 - 1500, 1500},
      {1765862400000 + 1500, -1500},  // in the future
      {0, 1765862400000},
      {kMin, kMax},  // saturates instead of overflowing
      {kMax, 1765862400000 - kMax},
  };
  for (const Case& c : cases) {
    const Catalog cat{.Countries = {}, .UpdatedAt = c.updatedAt};
    EXPECT_EQ(cat.Age(now).count(), c.wantMs) << c.updatedAt;
  }
}

// Only distinct TCP remotes are timed: JP and KR share a's port and give one key, the closed port
// and the UDP server give none, so exactly two entries come back.
TEST(MeasureVPNGateTest, DistinctTCPRemotesThatAnswer) {
  test::Listener a;
  test::Listener b;
  test::ClosedPort closed;
  const std::vector<vpnGateServer> servers = {
      server("JP", 1, "127.0.0.1", a.port()),         server("KR", 1, "127.0.0.1", a.port()),
      server("JP", 1, "127.0.0.1", b.port()),         server("US", 1, "127.0.0.1", closed.port()),
      server("DE", 1, "127.0.0.1", a.port(), "udp"),
  };
  const ConnectTimes got = measureVPNGate(base::Context::Background().WithTimeout(10s), servers,
                                          {.attemptLimit = 1000ms, .slots = 32, .measure = {}});
  ASSERT_EQ(got.size(), 2U);
  EXPECT_TRUE(got.contains({"127.0.0.1", a.port(), "tcp"}));
  EXPECT_TRUE(got.contains({"127.0.0.1", b.port(), "tcp"}));
  for (const auto& [remote, ms] : got) EXPECT_GE(ms, 0);
}

// Each distinct remote is tried twice with attemptLimit as the per-attempt limit; the shorter
// successful time is kept, one success is enough, and a remote with none is left out. The two
// "both" servers share a remote, so it is still called only twice.
TEST(MeasureVPNGateTest, TwoAttemptsKeepTheShorter) {
  std::mutex mu;
  std::map<std::string, int> calls;
  // Per host: the answers of the first and the second attempt (-1: no connection).
  const std::map<std::string, std::pair<int, int>> answers = {
      {"both", {30, 20}}, {"second", {-1, 70}}, {"first", {15, -1}}, {"none", {-1, -1}}};
  measureOptions o{.attemptLimit = 1234ms, .slots = 32, .measure = {}};
  o.measure = [&](const base::Context&, const std::string& host, std::int64_t, std::chrono::milliseconds limit) {
    EXPECT_EQ(limit, 1234ms);
    std::lock_guard lk(mu);
    const int n = calls[host]++;
    const int ms = n == 0 ? answers.at(host).first : answers.at(host).second;
    return ConnectTime{.ms = ms, .ok = ms >= 0};
  };
  const ConnectTimes got = measureVPNGate(
      base::Context::Background(),
      {server("A", 1, "both"), server("B", 1, "second"), server("C", 1, "first"), server("D", 1, "none"),
       server("E", 1, "both")},
      o);
  EXPECT_EQ(got, (ConnectTimes{{{"both", 443, "tcp"}, 20}, {{"second", 443, "tcp"}, 70}, {{"first", 443, "tcp"}, 15}}));
  EXPECT_EQ(calls, (std::map<std::string, int>{{"both", 2}, {"second", 2}, {"first", 2}, {"none", 2}}));
}

// Twelve remotes times two attempts give 24 calls; the peak of concurrent calls must not exceed
// the three slots, and reaching at least two shows they do run in parallel.
TEST(MeasureVPNGateConcurrencyTest, AtMostTheSlotsAtOnce) {
  std::atomic<int> running{0};
  std::atomic<int> peak{0};
  std::atomic<int> total{0};
  measureOptions o{.attemptLimit = 2000ms, .slots = 3, .measure = {}};
  o.measure = [&](const base::Context&, const std::string&, std::int64_t, std::chrono::milliseconds) {
    const int now = ++running;
    int seen = peak.load();
    // Raises peak to now unless another call already recorded a higher value;
    // compare_exchange_weak reloads seen on failure and may fail spuriously, so it loops.
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(5ms);
    --running;
    ++total;
    return ConnectTime{.ms = 1, .ok = true};
  };
  std::vector<vpnGateServer> servers;
  for (int i = 0; i < 12; ++i) servers.push_back(server("JP", 1, "h" + std::to_string(i)));
  const ConnectTimes got = measureVPNGate(base::Context::Background(), servers, o);
  EXPECT_EQ(got.size(), 12U);
  EXPECT_EQ(total.load(), 24);
  EXPECT_LE(peak.load(), 3);
  EXPECT_GE(peak.load(), 2);
}

// Needs root to cap threads; the check runs inside WithThreadLimit and reports through its status,
// 0 meaning all 12 remotes were timed.
TEST(MeasureVPNGateTest, WithFewOrNoThreadsEveryRemoteIsStillMeasured) {
  if (!testing::ThreadLimitAvailable()) GTEST_SKIP() << "needs root to limit threads";
  std::vector<vpnGateServer> servers;
  for (int i = 0; i < 12; ++i) servers.push_back(server("JP", 1, "h" + std::to_string(i)));
  measureOptions o{.attemptLimit = 2000ms, .slots = 8, .measure = {}};
  o.measure = [](const base::Context&, const std::string&, std::int64_t, std::chrono::milliseconds) {
    std::this_thread::sleep_for(5ms);
    return ConnectTime{.ms = 1, .ok = true};
  };
  // No thread at all: the caller measures every remote; two: they share the remotes the others would have had.
  for (const int threads : {0, 2}) {
    const int status = testing::WithThreadLimit(
        threads, [&] { return measureVPNGate(base::Context::Background(), servers, o).size() == 12 ? 0 : 1; });
    EXPECT_EQ(status, 0) << threads << " threads";
  }
}

// A context cancelled before the call yields an empty result even though a listener is ready.
TEST(MeasureVPNGateTest, EndedContextMeasuresNothing) {
  test::Listener a;
  const base::Context ended = base::Context::Background().WithCancel();
  ended.Cancel();
  EXPECT_TRUE(measureVPNGate(ended, {server("JP", 1, "127.0.0.1", a.port())}).empty());
}

}  // namespace
}  // namespace calvimere::core
