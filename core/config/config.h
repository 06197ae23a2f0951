// The proxy engine's configuration document: tunnel inbound, DNS, a selector and a latency-test group over the
// entries, one outbound or endpoint per entry, routing rules from the user's choices and the routing lists, rule sets
// and the cache file, written as indented JSON with keys sorted by bytes.
//
//   ConfigInput in;
//   in.Servers = entries;
//   in.Mode = std::string(ModeBlockedOnly);
//   base::Result<std::string> doc = BuildConfig(in);   // "Add at least one server" when there are no entries
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "core/serverlist/remoteconfig.h"
#include "core/serverlist/serverlist.h"
#include "core/links/sharelink.h"

namespace calvimere::core {

// Routing modes, compared exactly.
inline constexpr std::string_view ModeBlockedOnly = "BLOCKED_ONLY";
inline constexpr std::string_view ModeBypassChina = "BYPASS_CHINA";
inline constexpr std::string_view ModeGlobal = "GLOBAL";

struct ConfigInput {
  std::vector<ServerEntry> Servers;  // at least one
  std::string Mode;
  std::string RuleSetDir;  // joined with "/<tag>.srs" as it is
  std::string CachePath;
  std::vector<std::string> AlwaysVPN;
  std::vector<std::string> NeverVPN;
  std::vector<std::string> ChinaApps;
  std::vector<std::string> GameApps;
  std::string InterfaceName;  // empty: the engine chooses
  std::string LogLevel;       // empty: "warn"
  RoutingLists Routing;       // absent lists take the built-in ones
  AppConfig Config;           // as received; completed with its defaults here
};

base::Result<std::string> BuildConfig(const ConfigInput& in);

// One tag per entry: "Paid: <name>" or "Free: <name>", made unique with " (2)", " (3)", ...
std::vector<std::string> ConfigTags(const std::vector<ServerEntry>& servers);

// The lists with the built-in ones in place of absent lists; present lists, empty ones too, are kept.
RoutingLists withDefaults(const RoutingLists& routing);

// The remote rule-set object for `tag`, its initial file in `dir`, downloaded through the VPN.
base::json::Value ruleSet(std::string_view tag, std::string_view dir,
                          const std::map<std::string, std::string>& addresses);

}  // namespace calvimere::core
