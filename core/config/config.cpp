#include "core/config/config.h"

#include <unordered_map>
#include <unordered_set>

#include "base/text.h"
#include "calvimere/build_settings.h"
#include "core/config/apps.h"
#include "core/config/jsonobject.h"
#include "core/config/outbounds.h"

namespace calvimere::core {
namespace {

using base::json::ObjectWithRoom;
using base::json::Value;

template <class List>
std::vector<std::string> toVector(const List& list) {
  return std::vector<std::string>(list.begin(), list.end());
}

// A rule of one match and one target, its two keys in byte order.
Value rule(std::string_view matchKey, Value match, std::string_view targetKey, std::string_view target) {
  Value r = ObjectWithRoom(2);
  if (matchKey < targetKey) {
    put(r, matchKey, std::move(match));
    put(r, targetKey, target);
  } else {
    put(r, targetKey, target);
    put(r, matchKey, std::move(match));
  }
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

// What the sections of one document are made from.
struct Plan {
  explicit Plan(const ConfigInput& in)
      : input(in),
        cfg(in.Config.WithDefaults()),
        tags(ConfigTags(in.Servers)),
        routing(withDefaults(in.Routing)),
        blockedOnly(in.Mode == ModeBlockedOnly),
        bypassChina(in.Mode == ModeBypassChina),
        global(in.Mode == ModeGlobal),
        programs(programLists(in, global)) {
    for (std::size_t i = 0; i < in.Servers.size(); ++i) {
      if (in.Servers[i].Tier == TierPaid) members.push_back(tags[i]);
      if (in.Servers[i].Protocol == ProtocolOpenVPN) openVPNTags.push_back(tags[i]);
    }
    if (members.empty()) members = tags;
  }

  const ConfigInput& input;
  const AppConfig cfg;
  const std::vector<std::string> tags;
  const RoutingLists routing;  // every list present
  const bool blockedOnly, bypassChina, global;
  const ProgramLists programs;
  std::vector<std::string> members;  // of the latency-test group
  std::vector<std::string> openVPNTags;
};

Value selectorOutbound(const std::vector<std::string>& tags) {
  Value all = newArray(tags.size() + 1);
  all.push_back("auto");
  for (const auto& t : tags) all.push_back(t);
  Value o = ObjectWithRoom(5);
  put(o, "default", "auto");
  put(o, "interrupt_exist_connections", true);
  put(o, "outbounds", std::move(all));
  put(o, "tag", "proxy");
  put(o, "type", "selector");
  return o;
}

Value urltestOutbound(const Plan& p) {
  Value o = ObjectWithRoom(7);
  put(o, "interrupt_exist_connections", true);
  put(o, "interval", p.members.size() > 1 || !p.openVPNTags.empty() ? "1m" : "3m");
  put(o, "outbounds", textArray(p.members));
  put(o, "tag", "auto");
  put(o, "tolerance", 150);
  put(o, "type", "urltest");
  put(o, "url", p.cfg.TestURL);
  return o;
}

Value tunInbound(const ConfigInput& in) {
  Value tun = ObjectWithRoom(7);
  put(tun, "address", Value::array({"172.19.0.1/30", "fdfe:dcba:9876::1/126"}));
  put(tun, "auto_route", true);
  if (!in.InterfaceName.empty()) put(tun, "interface_name", in.InterfaceName);
  put(tun, "stack", "mixed");
  put(tun, "strict_route", true);
  put(tun, "tag", "tun-in");
  put(tun, "type", "tun");
  return tun;
}

Value dnsSection(const Plan& p) {
  const auto& vpnDomains = *p.routing.VPNDomains;
  const auto& directDomains = *p.routing.DirectDomains;
  Value rules = Value::array();
  if (!directDomains.empty()) rules.push_back(rule("domain_suffix", textArray(directDomains), "server", "dns-local"));
  if (!p.global && !vpnDomains.empty()) {
    rules.push_back(rule("domain_suffix", textArray(vpnDomains), "server", "dns-remote"));
  }
  if (p.blockedOnly) rules.push_back(rule("rule_set", "geosite-gfw", "server", "dns-remote"));
  if (p.blockedOnly || p.bypassChina) {
    rules.push_back(rule("rule_set", "geosite-geolocation-cn", "server", "dns-local"));
  }

  Value remote = ObjectWithRoom(4);
  put(remote, "detour", "proxy");
  put(remote, "server", p.cfg.DNSRemote);
  put(remote, "tag", "dns-remote");
  put(remote, "type", "tls");
  Value local = ObjectWithRoom(3);
  put(local, "server", p.cfg.DNSLocal);
  put(local, "tag", "dns-local");
  put(local, "type", "udp");

  Value dns = ObjectWithRoom(4);
  put(dns, "final", p.blockedOnly ? "dns-local" : "dns-remote");
  put(dns, "rules", std::move(rules));
  put(dns, "servers", Value::array({std::move(remote), std::move(local)}));
  put(dns, "strategy", "ipv4_only");
  return dns;
}

Value routeSection(const Plan& p) {
  const auto& vpnDomains = *p.routing.VPNDomains;
  const auto& vpnIPs = *p.routing.VPNIPs;
  const auto& directDomains = *p.routing.DirectDomains;
  const ProgramLists& programs = p.programs;
  Value rules = Value::array();
  if (!p.openVPNTags.empty()) rules.push_back(rule("inbound", textArray(p.openVPNTags), "action", "reject"));
  Value sniff = ObjectWithRoom(1);
  put(sniff, "action", "sniff");
  rules.push_back(std::move(sniff));
  rules.push_back(rule("protocol", "dns", "action", "hijack-dns"));
  rules.push_back(rule("protocol", "bittorrent", "action", "reject"));
  rules.push_back(rule("ip_is_private", true, "outbound", "direct"));
  if (!directDomains.empty()) rules.push_back(rule("domain_suffix", textArray(directDomains), "outbound", "direct"));
  if (!p.global && !programs.always.empty()) {
    rules.push_back(rule("process_name", textArray(programs.always), "outbound", "proxy"));
  }
  if (!programs.direct.empty()) rules.push_back(rule("process_name", textArray(programs.direct), "outbound", "direct"));
  if (!p.global && !programs.games.empty()) {
    rules.push_back(rule("process_name", textArray(programs.games), "outbound", "proxy"));
  }
  if (!p.global && !vpnDomains.empty()) {
    rules.push_back(rule("domain_suffix", textArray(vpnDomains), "outbound", "proxy"));
  }
  if (!p.global && !vpnIPs.empty()) rules.push_back(rule("ip_cidr", textArray(vpnIPs), "outbound", "proxy"));
  if (p.blockedOnly) {
    rules.push_back(rule("rule_set", "geosite-gfw", "outbound", "proxy"));
    rules.push_back(rule("rule_set", Value::array({"geoip-telegram", "geoip-google"}), "outbound", "proxy"));
  }
  if (p.blockedOnly || p.bypassChina) {
    rules.push_back(rule("rule_set", "geosite-geolocation-cn", "outbound", "direct"));
    rules.push_back(rule("rule_set", "geoip-cn", "outbound", "direct"));
  }

  std::vector<std::string_view> setTags;
  if (p.blockedOnly) setTags = {"geosite-gfw", "geoip-telegram", "geoip-google", "geosite-geolocation-cn", "geoip-cn"};
  if (p.bypassChina) setTags = {"geosite-geolocation-cn", "geoip-cn"};
  static const std::map<std::string, std::string> noAddresses;
  const auto& addresses = p.cfg.RuleSets ? *p.cfg.RuleSets : noAddresses;
  Value sets = newArray(setTags.size());
  for (auto tag : setTags) sets.push_back(ruleSet(tag, p.input.RuleSetDir, addresses));

  Value route = ObjectWithRoom(5);
  put(route, "auto_detect_interface", true);
  put(route, "default_domain_resolver", "dns-local");
  put(route, "final", p.blockedOnly ? "direct" : "proxy");
  put(route, "rule_set", std::move(sets));
  put(route, "rules", std::move(rules));
  return route;
}

}  // namespace

std::vector<std::string> ConfigTags(const std::vector<ServerEntry>& servers) {
  std::vector<std::string> tags;
  tags.reserve(servers.size());  // never reallocated, so the views below stay valid
  std::unordered_set<std::string_view> made;
  // Counters already used per base: every lower one is taken for good, so the search resumes above it.
  std::unordered_map<std::string_view, std::int64_t> next;
  for (const auto& e : servers) {
    std::string tag = e.Tier == TierPaid ? "Paid: " : "Free: ";
    // The writer turns invalid bytes into U+FFFD, so tags are made unique in that form.
    tag += base::IsValidUTF8(e.Name) ? e.Name : base::ToValidUTF8(e.Name);
    if (auto taken = made.find(tag); taken != made.end()) {
      std::int64_t& n = next.try_emplace(*taken, 2).first->second;
      const std::size_t baseLen = tag.size();
      do {
        tag.resize(baseLen);
        tag += " (" + std::to_string(n++) + ")";
      } while (made.contains(tag));
    }
    tags.push_back(std::move(tag));
    made.insert(tags.back());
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
  Value r = ObjectWithRoom(7);
  put(r, "format", "binary");
  Value client = ObjectWithRoom(1);
  put(client, "detour", "proxy");
  put(r, "http_client", std::move(client));
  put(r, "initial_path", std::string(dir) + "/" + std::string(tag) + ".srs");
  put(r, "tag", tag);
  put(r, "type", "remote");
  put(r, "update_interval", "7d");
  auto it = addresses.find(std::string(tag));
  put(r, "url", it == addresses.end() ? std::string() : it->second);
  return r;
}

base::Result<std::string> BuildConfig(const ConfigInput& in) {
  if (in.Servers.empty()) return base::Error::New("Add at least one server");
  const Plan plan(in);

  Value endpoints = newArray(plan.openVPNTags.size());
  Value outbounds = newArray(in.Servers.size() + 3);
  outbounds.push_back(selectorOutbound(plan.tags));
  outbounds.push_back(urltestOutbound(plan));
  for (std::size_t i = 0; i < in.Servers.size(); ++i) {
    const ServerEntry& e = in.Servers[i];
    if (e.Protocol == ProtocolOpenVPN) {
      endpoints.push_back(openVPNEndpoint(plan.tags[i], e));
      continue;
    }
    auto o = outbound(plan.tags[i], e);
    if (!o) return o.error();
    outbounds.push_back(std::move(*o));
  }
  Value direct = ObjectWithRoom(2);
  put(direct, "tag", "direct");
  put(direct, "type", "direct");
  outbounds.push_back(std::move(direct));

  Value doc = ObjectWithRoom(7);
  put(doc, "dns", dnsSection(plan));
  if (!endpoints.empty()) put(doc, "endpoints", std::move(endpoints));
  Value cache = ObjectWithRoom(2);
  put(cache, "enabled", true);
  put(cache, "path", in.CachePath);
  Value experimental = ObjectWithRoom(1);
  put(experimental, "cache_file", std::move(cache));
  put(doc, "experimental", std::move(experimental));
  put(doc, "inbounds", Value::array({tunInbound(in)}));
  Value log = ObjectWithRoom(2);
  put(log, "level", in.LogLevel.empty() ? std::string("warn") : in.LogLevel);
  put(log, "timestamp", true);
  put(doc, "log", std::move(log));
  put(doc, "outbounds", std::move(outbounds));
  put(doc, "route", routeSection(plan));
  return base::json::Write(doc, {.indent = true, .sortKeys = true});
}

}  // namespace calvimere::core
