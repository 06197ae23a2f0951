/*
 * Pins the report's exact text: reportTime under two fixed time zones, and formatReport over three
 * cases built from one set of facts, compared whole so that any change to wording, order or line
 * feeds fails.
 */
#include "core/report.h"

#include <stdlib.h>
#include <time.h>

#include <gtest/gtest.h>

namespace calvimere::core {
namespace {

// 2026-03-05 13:07:09 UTC.
const auto kWhen = std::chrono::system_clock::from_time_t(1772716029);

// Setting TZ and calling tzset before each test makes localtime_r read the POSIX zone "CET-1", one
// hour east of UTC, whatever the machine's own zone.
class ReportTest : public ::testing::Test {
 protected:
  // Each test runs in a process of its own (ctest), so the zone set here reaches no other test.
  void SetUp() override {
    ::setenv("TZ", "CET-1", 1);
    ::tzset();
  }
};

TEST_F(ReportTest, TimeLineIsLocalTimeWithOffset) {
  // 13:07:09 UTC plus one hour of CET-1 gives 14:07:09 with offset +0100.
  EXPECT_EQ(reportTime(kWhen), "2026-03-05 14:07:09 +0100");
  ::setenv("TZ", "XYZ+5:30", 1);
  ::tzset();
  // In POSIX form a positive offset lies west of UTC: 13:07:09 less 5:30 is 07:37:09, printed as
  // -0530.
  EXPECT_EQ(reportTime(kWhen), "2026-03-05 07:37:09 -0530");
}

ReportFacts facts() {
  return ReportFacts{
      .env = {.DataDir = "/d", .Version = "1.2.3-45", .VersionCode = 45, .Platform = "linux",
              .OSName = "Debian GNU/Linux 12 (bookworm)", .DeviceName = "work (laptop)"},
      .now = kWhen, .language = "en-US", .running = false, .state = State{}, .listVersion = 7, .links = 4,
      .accountServers = 2};
}

TEST_F(ReportTest, Lines) {
  const std::string head =
      "Time: 2026-03-05 14:07:09 +0100\n"
      "App: 1.2.3-45 (45), desktop linux\n"
      "System: Debian GNU/Linux 12 (bookworm), work (laptop)\n";
  struct Case {
    std::string name;
    ReportFacts facts;
    std::vector<LocationPing> pings;
    std::string want;
  };
  ReportFacts plain = facts();
  ReportFacts chosen = facts();
  // An empty language still gets its line, printed as "Language: ".
  chosen.language = "";
  // Running makes formatReport skip the route test, so the Tokyo ping given with this case never
  // shows.
  chosen.running = true;
  chosen.state->Selected = "own:Tokyo";
  chosen.state->AllForeign = true;
  chosen.state->ConnectOnStart = true;
  // The repeated "a" is counted, so the always/never line reads 3/0.
  chosen.state->AlwaysVPN = std::vector<std::string>{"a", "b", "a"};
  chosen.state->NeverVPN = std::vector<std::string>{};
  // 1 << 30 prints as 1073741824 bytes; ExpiresAt is printed as the raw number.
  chosen.state->Account = AccountInfo{.Email = "me@example.com", .Status = "ACTIVE", .UsedBytes = 1024,
                                     .LimitBytes = 1 << 30, .ExpiresAt = 1800000000, .Devices = 1, .MaxDevices = 3, .Code = "", .Token = ""};
  // Same facts as plain; only the empty ping list differs, leaving the route-test heading with no
  // lines after it.
  ReportFacts empty = facts();
  const Case cases[] = {
      {"not running, route test lines in list order", plain, {{"Tokyo", 35}, {"Seoul", -1}},
       head +
           "Language: en-US\n"
           "VPN: not connected\n"
           "Location: automatic; all foreign sites: false; connect on start: false\n"
           "Programs always/never through the VPN: 0/0\n"
           "Server list version: 7; routes: 4; account servers: 2\n"
           "Route test (TCP connect from this computer):\n"
           "  Tokyo: 35 ms\n"
           "  Seoul: no answer\n"},
      {"running, choices and account", chosen, {{"Tokyo", 35}},
       head +
           "Language: \n"
           "VPN: connected\n"
           "Location: own:Tokyo; all foreign sites: true; connect on start: true\n"
           "Programs always/never through the VPN: 3/0\n"
           "Server list version: 7; routes: 4; account servers: 2\n"
           "Account: ACTIVE, used 1024 of 1073741824 bytes, ends 1800000000, devices 1/3\n"
           "Route test: skipped (VPN connected)\n"},
      {"no locations: the heading stands alone", empty, {},
       head +
           "Language: en-US\n"
           "VPN: not connected\n"
           "Location: automatic; all foreign sites: false; connect on start: false\n"
           "Programs always/never through the VPN: 0/0\n"
           "Server list version: 7; routes: 4; account servers: 2\n"
           "Route test (TCP connect from this computer):\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(formatReport(c.facts, c.pings), c.want) << c.name;
}

}  // namespace
}  // namespace calvimere::core
