// The diagnostic report: a short plain-text summary of the program, the system, the stored choices, the server list,
// the account and the route test, which the user may attach to a support message.
//
//   ReportFacts f{.env = env, .now = std::chrono::system_clock::now(), .language = "en", .running = false,
//                 .state = state, .listVersion = 3, .links = 4, .accountServers = 2};
//   std::string text = formatReport(f, pings);   // "Time: 2026-03-05 14:07:09 +0100\nApp: ..."
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "core/state/env.h"
#include "core/links/routetest.h"
#include "core/state/store.h"

namespace calvimere::core {

// What the report says, each read once when it starts.
struct ReportFacts {
  Env env;
  std::chrono::system_clock::time_point now;
  std::string language;  // printed unchanged
  bool running = false;  // the tunnel is "started" or "starting"
  base::Result<State> state = State{};  // the settings shown, or the failure to read them
  std::int64_t listVersion = 0;
  std::int64_t links = 0;           // share links of the current server list
  std::int64_t accountServers = 0;  // account endpoints at this moment
};

// "%Y-%m-%d %H:%M:%S %z" of `t` in local time, e.g. "2026-03-05 14:07:09 +0100".
std::string reportTime(std::chrono::system_clock::time_point t);

// The report's lines, each ending in a line feed. `pings` is the route test's answer; it is not used while the
// tunnel runs.
std::string formatReport(const ReportFacts& f, const std::vector<LocationPing>& pings);

}  // namespace calvimere::core
