#include "core/config.h"

#include <unordered_map>
#include <unordered_set>

#include "base/text.h"
#include "calvimere/build_settings.h"
#include "core/apps.h"
#include "core/outbounds.h"

namespace calvimere::core {
namespace {

using base::json::Value;

template <class List>
std::vector<std::string> toVector(const List& list) {
  return std::vector<std::string>(list.begin(), list.end());
}

Value texts(const std::vector<std::string>& list) {
  Value v = Value::array();
  for (const auto& s : list) v.push_back(s);
  return v;
}

Value rule(const char* matchKey, Value match, const char* targetKey, std::string_view target) {
  Value r = Value::object();
  r[matchKey] = std::move(match);
  r[targetKey] = target;
  return r;
}

struct ProgramLists {
  std::vector<std::string> always, direct, games;
};

ProgramLists programLists(const ConfigInput& in, bool global) {
  ProgramLists p;
  p.always = cleanNames(in.AlwaysVPN);
  std::vector<std::string> never = minus(cleanNames(in.NeverVPN), p.always);
  p.direct = global ? never : minus(unionNames(never, cleanNames(in.ChinaApps)), p.always);
  p.games = minus(cleanNames(in.GameApps), never);
  return p;
}

}  // namespace

std::vector<std::string> ConfigTags(const std::vector<ServerEntry>& servers) {
  std::vector<std::string> tags;
  tags.reserve(servers.size());
  std::unordered_set<std::string> made;
  // Counters already used per base: every lower one is taken for good, so the search resumes above it.
  std::unordered_map<std::string, std::int64_t> next;
  for (const auto& e : servers) {
    // The writer turns invalid bytes into U+FFFD, so tags are made unique in that form.
    std::string base = (e.Tier == TierPaid ? "Paid: " : "Free: ") + base::ToValidUTF8(e.Name);
    std::string tag = base;
    if (made.contains(tag)) {
      std::int64_t& n = next.try_emplace(base, 2).first->second;
      do {
        tag = base + " (" + std::to_string(n++) + ")";
      } while (made.contains(tag));
    }
    made.insert(tag);
    tags.push_back(std::move(tag));
  }
  return tags;
}

RoutingLists withDefaults(const RoutingLists& routing) {
  RoutingLists out = routing;
  if (!out.VPNDomains) out.VPNDomains = toVector(build::vpnDomains);
  if (!out.VPNIPs) out.VPNIPs = toVector(build::vpnIPs);
  if (!out.DirectDomains) out.DirectDomains = toVector(build::directDomains);
  return out;
}

Value ruleSet(std::string_view tag, std::string_view dir, const std::map<std::string, std::string>& addresses) {
  Value r = Value::object();
  r["type"] = "remote";
  r["tag"] = tag;
  r["format"] = "binary";
  auto it = addresses.find(std::string(tag));
  r["url"] = it == addresses.end() ? std::string() : it->second;
  r["initial_path"] = std::string(dir) + "/" + std::string(tag) + ".srs";
  Value client = Value::object();
  client["detour"] = "proxy";
  r["http_client"] = std::move(client);
  r["update_interval"] = "7d";
  return r;
}

base::Result<std::string> BuildConfig(const ConfigInput& in) {
  if (in.Servers.empty()) return base::Error::New("Add at least one server");
  const AppConfig cfg = in.Config.WithDefaults();
  const std::vector<std::string> tags = ConfigTags(in.Servers);
  const bool blockedOnly = in.Mode == ModeBlockedOnly, bypassChina = in.Mode == ModeBypassChina;
  const bool global = in.Mode == ModeGlobal;

  // Outbounds: selector, latency-test group, one per entry, direct; OpenVPN entries become endpoints.
  std::vector<std::string> members, openVPNTags;
  for (std::size_t i = 0; i < in.Servers.size(); ++i) {
    if (in.Servers[i].Tier == TierPaid) members.push_back(tags[i]);
    if (in.Servers[i].Protocol == ProtocolOpenVPN) openVPNTags.push_back(tags[i]);
  }
  if (members.empty()) members = tags;

  Value outbounds = Value::array();
  Value selector = Value::object();
  selector["type"] = "selector";
  selector["tag"] = "proxy";
  Value all = Value::array({"auto"});
  for (const auto& t : tags) all.push_back(t);
  selector["outbounds"] = std::move(all);
  selector["default"] = "auto";
  selector["interrupt_exist_connections"] = true;
  outbounds.push_back(std::move(selector));

  Value urltest = Value::object();
  urltest["type"] = "urltest";
  urltest["tag"] = "auto";
  urltest["outbounds"] = texts(members);
  urltest["url"] = cfg.TestURL;
  urltest["interval"] = members.size() > 1 || !openVPNTags.empty() ? "1m" : "3m";
  urltest["tolerance"] = 150;
  urltest["interrupt_exist_connections"] = true;
  outbounds.push_back(std::move(urltest));

  Value endpoints = Value::array();
  for (std::size_t i = 0; i < in.Servers.size(); ++i) {
    const ServerEntry& e = in.Servers[i];
    if (e.Protocol == ProtocolOpenVPN) {
      endpoints.push_back(openVPNEndpoint(tags[i], e));
      continue;
    }
    auto o = outbound(tags[i], e);
    if (!o) return o.error();
    outbounds.push_back(std::move(*o));
  }
  Value direct = Value::object();
  direct["type"] = "direct";
  direct["tag"] = "direct";
  outbounds.push_back(std::move(direct));

  const RoutingLists routing = withDefaults(in.Routing);
  const std::vector<std::string>& vpnDomains = *routing.VPNDomains;
  const std::vector<std::string>& vpnIPs = *routing.VPNIPs;
  const std::vector<std::string>& directDomains = *routing.DirectDomains;
  const ProgramLists programs = programLists(in, global);

  Value routeRules = Value::array();
  if (!openVPNTags.empty()) routeRules.push_back(rule("inbound", texts(openVPNTags), "action", "reject"));
  {
    Value sniff = Value::object();
    sniff["action"] = "sniff";
    routeRules.push_back(std::move(sniff));
  }
  routeRules.push_back(rule("protocol", "dns", "action", "hijack-dns"));
  routeRules.push_back(rule("protocol", "bittorrent", "action", "reject"));
  routeRules.push_back(rule("ip_is_private", true, "outbound", "direct"));
  if (!directDomains.empty()) routeRules.push_back(rule("domain_suffix", texts(directDomains), "outbound", "direct"));
  if (!global && !programs.always.empty()) {
    routeRules.push_back(rule("process_name", texts(programs.always), "outbound", "proxy"));
  }
  if (!programs.direct.empty()) routeRules.push_back(rule("process_name", texts(programs.direct), "outbound", "direct"));
  if (!global && !programs.games.empty()) {
    routeRules.push_back(rule("process_name", texts(programs.games), "outbound", "proxy"));
  }
  if (!global && !vpnDomains.empty()) routeRules.push_back(rule("domain_suffix", texts(vpnDomains), "outbound", "proxy"));
  if (!global && !vpnIPs.empty()) routeRules.push_back(rule("ip_cidr", texts(vpnIPs), "outbound", "proxy"));
  if (blockedOnly) {
    routeRules.push_back(rule("rule_set", "geosite-gfw", "outbound", "proxy"));
    routeRules.push_back(rule("rule_set", Value::array({"geoip-telegram", "geoip-google"}), "outbound", "proxy"));
  }
  if (blockedOnly || bypassChina) {
    routeRules.push_back(rule("rule_set", "geosite-geolocation-cn", "outbound", "direct"));
    routeRules.push_back(rule("rule_set", "geoip-cn", "outbound", "direct"));
  }

  Value dnsRules = Value::array();
  if (!directDomains.empty()) dnsRules.push_back(rule("domain_suffix", texts(directDomains), "server", "dns-local"));
  if (!global && !vpnDomains.empty()) dnsRules.push_back(rule("domain_suffix", texts(vpnDomains), "server", "dns-remote"));
  if (blockedOnly) dnsRules.push_back(rule("rule_set", "geosite-gfw", "server", "dns-remote"));
  if (blockedOnly || bypassChina) dnsRules.push_back(rule("rule_set", "geosite-geolocation-cn", "server", "dns-local"));

  Value ruleSets = Value::array();
  std::vector<std::string_view> setTags;
  if (blockedOnly) setTags = {"geosite-gfw", "geoip-telegram", "geoip-google", "geosite-geolocation-cn", "geoip-cn"};
  if (bypassChina) setTags = {"geosite-geolocation-cn", "geoip-cn"};
  static const std::map<std::string, std::string> noAddresses;
  for (auto tag : setTags) ruleSets.push_back(ruleSet(tag, in.RuleSetDir, cfg.RuleSets ? *cfg.RuleSets : noAddresses));

  Value doc = Value::object();
  Value log = Value::object();
  log["level"] = in.LogLevel.empty() ? std::string("warn") : in.LogLevel;
  log["timestamp"] = true;
  doc["log"] = std::move(log);

  Value dns = Value::object();
  Value remote = Value::object();
  remote["type"] = "tls";
  remote["tag"] = "dns-remote";
  remote["server"] = cfg.DNSRemote;
  remote["detour"] = "proxy";
  Value local = Value::object();
  local["type"] = "udp";
  local["tag"] = "dns-local";
  local["server"] = cfg.DNSLocal;
  dns["servers"] = Value::array({std::move(remote), std::move(local)});
  dns["rules"] = std::move(dnsRules);
  dns["final"] = blockedOnly ? "dns-local" : "dns-remote";
  dns["strategy"] = "ipv4_only";
  doc["dns"] = std::move(dns);

  Value tun = Value::object();
  tun["type"] = "tun";
  tun["tag"] = "tun-in";
  tun["address"] = Value::array({"172.19.0.1/30", "fdfe:dcba:9876::1/126"});
  tun["auto_route"] = true;
  tun["strict_route"] = true;
  tun["stack"] = "mixed";
  if (!in.InterfaceName.empty()) tun["interface_name"] = in.InterfaceName;
  doc["inbounds"] = Value::array({std::move(tun)});

  doc["outbounds"] = std::move(outbounds);
  if (!endpoints.empty()) doc["endpoints"] = std::move(endpoints);

  Value route = Value::object();
  route["rules"] = std::move(routeRules);
  route["rule_set"] = std::move(ruleSets);
  route["final"] = blockedOnly ? "direct" : "proxy";
  route["auto_detect_interface"] = true;
  route["default_domain_resolver"] = "dns-local";
  doc["route"] = std::move(route);

  Value cache = Value::object();
  cache["enabled"] = true;
  cache["path"] = in.CachePath;
  Value experimental = Value::object();
  experimental["cache_file"] = std::move(cache);
  doc["experimental"] = std::move(experimental);

  return base::json::Write(doc, {.indent = true, .sortKeys = true});
}

}  // namespace calvimere::core
