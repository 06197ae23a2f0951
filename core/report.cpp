/*
 * Renders ReportFacts as the diagnostic report text, one line per fact in a fixed order: time,
 * app, system, language and tunnel state, then either the settings error or the stored choices and
 * account, then the route test. The server-list line appears in both branches through one helper,
 * and the route test is printed only while the tunnel is not running.
 */
#include "core/report.h"

#include <time.h>

#include <string_view>

namespace calvimere::core {

namespace {

std::string boolText(bool b) { return b ? "true" : "false"; }

std::string serverListLine(const ReportFacts& f) {
  return "Server list version: " + std::to_string(f.listVersion) + "; routes: " + std::to_string(f.links) +
         "; account servers: " + std::to_string(f.accountServers) + "\n";
}

}  // namespace

std::string reportTime(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  ::localtime_r(&secs, &local);
  char buf[64];
  // The format gives 25 characters for a four-digit year, e.g. "2026-03-05 14:07:09 +0100";
  // strftime answers 0 if the text does not fit, which yields an empty string.
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %z", &local);
  return std::string(buf, n);
}

std::string formatReport(const ReportFacts& f, const std::vector<LocationPing>& pings) {
  std::string out;
  out += "Time: " + reportTime(f.now) + "\n";
  out += "App: " + f.env.Version + " (" + std::to_string(f.env.VersionCode) + "), desktop " + f.env.Platform + "\n";
  out += "System: " + f.env.OSName + ", " + f.env.DeviceName + "\n";
  out += "Language: " + f.language + "\n";
  out += std::string("VPN: ") + (f.running ? "connected" : "not connected") + "\n";
  // Settings that could not be read are named as such, never shown as empty ones.
  if (!f.state) {
    out += "Settings: " + f.state.error().text() + "\n";
    out += serverListLine(f);
  } else {
    const State& s = *f.state;
    out += "Location: " + (s.Selected.empty() ? std::string("automatic") : s.Selected) +
           "; all foreign sites: " + boolText(s.AllForeign) + "; connect on start: " + boolText(s.ConnectOnStart) +
           "\n";
    // An absent list counts as 0 and duplicates count each time: {"a", "b", "a"} gives 3.
    const std::size_t always = s.AlwaysVPN ? s.AlwaysVPN->size() : 0;
    const std::size_t never = s.NeverVPN ? s.NeverVPN->size() : 0;
    out += "Programs always/never through the VPN: " + std::to_string(always) + "/" + std::to_string(never) + "\n";
    out += serverListLine(f);
    if (s.Account) {
      const AccountInfo& a = *s.Account;
      out += "Account: " + a.Status + ", used " + std::to_string(a.UsedBytes) + " of " +
             std::to_string(a.LimitBytes) + " bytes, ends " + std::to_string(a.ExpiresAt) + ", devices " +
             std::to_string(a.Devices) + "/" + std::to_string(a.MaxDevices) + "\n";
    }
  }
  // The pings are not read while the tunnel runs, since the return comes before the heading.
  if (f.running) {
    out += "Route test: skipped (VPN connected)\n";
    return out;
  }
  out += "Route test (TCP connect from this computer):\n";
  for (const LocationPing& p : pings) {
    if (p.Ms < 0) {
      out += "  " + p.Name + ": no answer\n";
    } else {
      out += "  " + p.Name + ": " + std::to_string(p.Ms) + " ms\n";
    }
  }
  return out;
}

}  // namespace calvimere::core
