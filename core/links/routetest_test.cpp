/*
 * Tests connectMs against loopback listeners, closed ports and fake resolvers, and tests
 * measureLocations with fake Measure functions. These fakes record what was asked and sleep to
 * control timing. Swapping in resolvers and measures keeps most cases on loopback only. One test
 * caps the thread count to force measurement on the caller's thread.
 */
#include "core/links/routetest.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "core/testsupport/fixture_test.h"
#include "testing/thread_limit.h"

namespace calvimere::core {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using Clock = std::chrono::steady_clock;

TEST(ConnectMsTest, ConnectsToListeningHosts) {
  test::Listener v4(AF_INET);
  test::Listener v6(AF_INET6);
  struct Case {
    std::string host;
    int port;
  } cases[] = {{"127.0.0.1", v4.port()}, {"::1", v6.port()}, {"localhost", v4.port()}};
  for (const Case& c : cases) {
    const ConnectTime t = connectMs(base::Context::Background(), c.host, c.port, 4s);
    EXPECT_TRUE(t.ok) << c.host;
    EXPECT_GE(t.ms, 0) << c.host;
    EXPECT_LT(t.ms, 1000) << c.host;
  }
}

TEST(ConnectMsTest, FailuresAnswerZeroAndFalse) {
  test::ClosedPort closed;
  for (const auto& [host, port] : std::vector<std::pair<std::string, std::int64_t>>{
           {"127.0.0.1", closed.port()}, {"127.0.0.1", 0}, {"127.0.0.1", 70000}, {"", 443}}) {
    const ConnectTime t = connectMs(base::Context::Background(), host, port, 4s);
    EXPECT_FALSE(t.ok) << host << ":" << port;
    EXPECT_EQ(t.ms, 0);
  }
}

TEST(ConnectMsTest, NameLookupCountsTowardTheLimit) {
  test::Listener l;
  // getaddrinfo cannot be interrupted; a look-up that hangs must not hold the measurement past its limit.
  Resolver hanging = [](const std::string&, int) -> base::Result<std::vector<sockaddr_storage>> {
    // The resolver sleeps 3 s, longer than either bound below. The detached look-up thread
    // outlives the measurement and returns later.
    std::this_thread::sleep_for(3s);
    return base::Error::New("too late");
  };
  const auto start = Clock::now();
  const ConnectTime t = connectMs(base::Context::Background(), "slow.example", l.port(), 200ms, hanging);
  EXPECT_FALSE(t.ok);
  // A 1500 ms bound against a 3 s resolver shows that the 200 ms limit, not the look-up, ended the
  // call.
  EXPECT_LT(Clock::now() - start, 1500ms);

  // The caller's context ends the look-up just as well.
  base::Context ctx = base::Context::Background().WithCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    ctx.Cancel();
  });
  const auto start2 = Clock::now();
  // Here the limit is 4 s, so only the cancel after 100 ms can end the call early.
  EXPECT_FALSE(connectMs(ctx, "slow.example", l.port(), 4s, hanging).ok);
  EXPECT_LT(Clock::now() - start2, 1500ms);
  canceller.join();
}

TEST(ConnectMsTest, LookupTimeIsMeasured) {
  test::Listener l;
  Resolver slow = [](const std::string& host, int port) {
    std::this_thread::sleep_for(120ms);
    // Maps the fake name to loopback after a 120 ms delay, so the connect succeeds only if the
    // look-up result is used.
    return systemResolver()(host == "slow.example" ? "127.0.0.1" : host, port);
  };
  const ConnectTime t = connectMs(base::Context::Background(), "slow.example", l.port(), 4s, slow);
  ASSERT_TRUE(t.ok);
  // At least 120 ms proves that resolution time is included in the measured time.
  EXPECT_GE(t.ms, 120);
}

// An address text is connected to as it stands; anything else (a name, an address with a zone, a form the address
// reader refuses) goes to the resolver.
TEST(ConnectMsTest, OnlyWhatIsNoAddressIsLookedUp) {
  test::Listener v4(AF_INET);
  test::Listener v6(AF_INET6);
  struct Asked {
    std::mutex mu;
    std::vector<std::string> hosts;
  };
  auto asked = std::make_shared<Asked>();
  // The resolver holds its record through a shared_ptr because it is copied into look-up threads
  // that may still run after the test body ends.
  Resolver refusing = [asked](const std::string& host, int) -> base::Result<std::vector<sockaddr_storage>> {
    std::lock_guard lock(asked->mu);
    asked->hosts.push_back(host);
    return base::Error::New("no look-ups here");
  };
  struct Case {
    std::string host;
    int port;
    bool lookedUp;
    bool connected;
  } cases[] = {
      {"127.0.0.1", v4.port(), false, true},
      {"127.0.0.2", v4.port(), false, false},  // the listener has 127.0.0.1 alone
      {"::1", v6.port(), false, true},
      {"0:0:0:0:0:0:0:1", v6.port(), false, true},
      {"::1%lo", v6.port(), true, false},
      {"localhost", v4.port(), true, false},
      {"127.0.0.01", v4.port(), true, false},
      {"127.0.0.1\0x"s, v4.port(), true, false},
  };
  for (const Case& c : cases) {
    const ConnectTime t = connectMs(base::Context::Background(), c.host, c.port, 4s, refusing);
    EXPECT_EQ(t.ok, c.connected) << c.host;
    std::lock_guard lock(asked->mu);
    // Each host must reach the resolver exactly once if it is not a plain address, and never
    // otherwise.
    EXPECT_EQ(std::count(asked->hosts.begin(), asked->hosts.end(), c.host), c.lookedUp ? 1 : 0) << c.host;
  }
}

// Builds an entry with only the fields the route test reads; the port defaults to 443.
ServerEntry entry(std::string_view protocol, std::string host, std::int64_t port = 443) {
  ServerEntry e;
  e.Protocol = std::string(protocol);
  e.Host = std::move(host);
  e.Port = port;
  return e;
}

TEST(MeasureLocationsTest, ShortestAnswerPerLocationInListOrder) {
  std::vector<OwnServer> locations = {
      {.ID = "own:Tokyo", .Name = "Tokyo",
       .Entries = {entry(ProtocolVLESS, "tokyo-a"), entry(ProtocolAnyTLS, "tokyo-b"),
                   entry(ProtocolHysteria2, "tokyo-udp")}},
      {.ID = "own:Seoul", .Name = "Seoul", .Entries = {entry(ProtocolHysteria2, "seoul-udp")}},
      {.ID = "own:Paris", .Name = "Paris", .Entries = {entry(ProtocolVLESS, "paris-down")}},
      {.ID = "own:Oslo", .Name = "Oslo", .Entries = {entry(ProtocolOpenVPN, "oslo", 1194)}},
  };
  // Answer times per host; the first location's entries finish last, so the order cannot come from completion.
  const std::map<std::string, std::pair<std::int64_t, bool>> answers = {
      {"tokyo-a", {80, true}}, {"tokyo-b", {35, true}}, {"paris-down", {0, false}}, {"oslo", {12, true}}};
  std::mutex seenMu;
  std::vector<std::string> seen;
  Measure fake = [&](const base::Context&, const std::string& host, std::int64_t port,
                     std::chrono::milliseconds limit) {
    {
      std::lock_guard lk(seenMu);
      seen.push_back(host + ":" + std::to_string(port) + "/" + std::to_string(limit.count()));
    }
    const auto& [ms, ok] = answers.at(host);
    // Only the Tokyo entries sleep, so the first location finishes last.
    if (host.starts_with("tokyo")) std::this_thread::sleep_for(100ms);
    return ConnectTime{.ms = ok ? ms : 0, .ok = ok};
  };
  std::mutex record;
  const auto pings = measureLocations(base::Context::Background(), locations, record, 4000ms, fake);
  // Tokyo keeps 35, the lower of 80 and 35. Seoul has only Hysteria 2 and Paris failed, so both
  // stay -1. Oslo gets 12.
  EXPECT_EQ(pings, (std::vector<LocationPing>{{"Tokyo", 35}, {"Seoul", -1}, {"Paris", -1}, {"Oslo", 12}}));
  // The threads record in any order, so the list is sorted before comparing.
  std::sort(seen.begin(), seen.end());
  // The missing tokyo-udp and seoul-udp entries show Hysteria 2 is skipped. The port 1194 and the
  // 4000 ms limit show each entry's port and the limit are passed through unchanged.
  EXPECT_EQ(seen, (std::vector<std::string>{"oslo:1194/4000", "paris-down:443/4000", "tokyo-a:443/4000",
                                            "tokyo-b:443/4000"}));
}

TEST(MeasureLocationsTest, AllEntriesRunAtOnce) {
  std::vector<OwnServer> locations;
  for (int i = 0; i < 6; ++i) {
    locations.push_back({.ID = "own:L" + std::to_string(i), .Name = "L" + std::to_string(i),
                         .Entries = {entry(ProtocolVLESS, "a"), entry(ProtocolVLESS, "b")}});
  }
  Measure slow = [](const base::Context&, const std::string&, std::int64_t, std::chrono::milliseconds) {
    std::this_thread::sleep_for(300ms);
    return ConnectTime{.ms = 300, .ok = true};
  };
  std::mutex record;
  const auto start = Clock::now();
  const auto pings = measureLocations(base::Context::Background(), locations, record, 4000ms, slow);
  EXPECT_LT(Clock::now() - start, 1500ms);  // 12 measurements of 300 ms in sequence would take 3.6 s
  for (const LocationPing& p : pings) EXPECT_EQ(p.Ms, 300);
  // No locations means no tasks and an empty result.
  EXPECT_TRUE(measureLocations(base::Context::Background(), {}, record, 4000ms, slow).empty());
}

TEST(MeasureLocationsTest, EntriesWithoutAThreadAreMeasuredAllTheSame) {
  if (!testing::ThreadLimitAvailable()) GTEST_SKIP() << "needs root to limit threads";
  std::vector<OwnServer> locations;
  for (int i = 0; i < 6; ++i) {
    locations.push_back({.ID = "own:L" + std::to_string(i), .Name = "L" + std::to_string(i),
                         .Entries = {entry(ProtocolVLESS, "a"), entry(ProtocolVLESS, "b")}});
  }
  Measure quick = [](const base::Context&, const std::string&, std::int64_t, std::chrono::milliseconds) {
    std::this_thread::sleep_for(50ms);
    return ConnectTime{.ms = 7, .ok = true};
  };
  // Two threads for twelve entries: the rest are measured by the caller.
  EXPECT_EQ(testing::WithThreadLimit(2, [&] {
              std::mutex record;
              const auto pings = measureLocations(base::Context::Background(), locations, record, 4000ms, quick);
              for (const LocationPing& p : pings) {
                if (p.Ms != 7) return 1;
              }
              return 0;
            }),
            0);
}

TEST(MeasureLocationsTest, RealConnectionsWithoutFake) {
  test::Listener up;
  test::ClosedPort down;
  std::vector<OwnServer> locations = {
      {.ID = "own:Up", .Name = "Up", .Entries = {entry(ProtocolVLESS, "127.0.0.1", up.port())}},
      {.ID = "own:Down", .Name = "Down", .Entries = {entry(ProtocolVLESS, "127.0.0.1", down.port())}},
  };
  std::mutex record;
  const auto pings = measureLocations(base::Context::Background(), locations, record, 4000ms);
  ASSERT_EQ(pings.size(), 2u);
  EXPECT_GE(pings[0].Ms, 0);
  EXPECT_EQ(pings[1].Ms, -1);
  // A failed location serializes with ms -1 rather than omitting the field.
  EXPECT_EQ(base::json::Write(toJSON(pings[1])), R"({"name":"Down","ms":-1})");
}

TEST(MeasureLocationsConcurrencyTest, ResultsWaitForTheRecordLock) {
  std::vector<OwnServer> locations = {
      {.ID = "own:A", .Name = "A", .Entries = {entry(ProtocolVLESS, "a"), entry(ProtocolVLESS, "b")}}};
  std::atomic<int> measured{0};
  Measure quick = [&](const base::Context&, const std::string& host, std::int64_t, std::chrono::milliseconds) {
    ++measured;
    return ConnectTime{.ms = host == "a" ? 20 : 10, .ok = true};
  };
  std::mutex record;
  std::unique_lock held(record);  // as a message check holds it
  std::vector<LocationPing> pings;
  std::thread test([&] { pings = measureLocations(base::Context::Background(), locations, record, 4000ms, quick); });
  while (measured.load() < 2) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(50ms);
  held.unlock();
  test.join();
  // Once the lock is released both results are recorded, and the smaller, 10, wins.
  EXPECT_EQ(pings, (std::vector<LocationPing>{{"A", 10}}));
}

}  // namespace
}  // namespace calvimere::core
