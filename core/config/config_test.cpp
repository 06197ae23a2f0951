#include "core/config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/config/apps.h"

namespace calvimere::core {
namespace {

using ::testing::ElementsAre;
using Names = std::vector<std::string>;

ServerEntry vless(std::string name, std::string_view tier = TierPaid) {
  ServerEntry e;
  e.ID = "ignored";
  e.Name = std::move(name);
  e.Tier = std::string(tier);
  e.Protocol = std::string(ProtocolVLESS);
  e.Host = "203.0.113.10";
  e.Port = 443;
  e.UUID = "abd2a1a7-3862-4c12-8195-9ad217f6e5df";
  e.Flow = "xtls-rprx-vision";
  e.Security = "reality";
  e.SNI = "www.example.com";
  e.Fingerprint = "chrome";
  e.PublicKey = "pbkPBK";
  e.ShortID = "0123abcd";
  return e;
}

ServerEntry hysteria2(std::string name, std::string_view tier = TierPaid) {
  ServerEntry e;
  e.Name = std::move(name);
  e.Tier = std::string(tier);
  e.Protocol = std::string(ProtocolHysteria2);
  e.Host = "hy.example.net";
  e.Port = 443;
  e.Password = "6f2154ed31ecc2d576f56266c6141d93";
  e.SNI = "hy.example.net";
  e.PinSHA256 = "Z3Vlc3Mgd2hhdCB0aGlzIGlzIG5vdCBhIHBpbiE=";
  e.HopPorts = "20000-30000";
  e.ObfsPassword = "obfs";
  return e;
}

ServerEntry anytls(std::string name) {
  ServerEntry e;
  e.Name = std::move(name);
  e.Tier = std::string(TierPaid);
  e.Protocol = std::string(ProtocolAnyTLS);
  e.Host = "2001:db8::7";
  e.Port = 8443;
  e.Password = "6f2154ed31ecc2d576f56266c6141d93";
  e.Insecure = true;
  return e;
}

ServerEntry openvpn(std::string name) {
  ServerEntry e;
  e.Name = std::move(name);
  e.Tier = std::string(TierFree);
  e.Protocol = std::string(ProtocolOpenVPN);
  e.Host = "198.51.100.4";
  e.Port = 1194;
  e.Source = "vpngate";
  e.CountryCode = "JP";
  e.Password = "vpn";
  e.Username = "vpn";
  e.Remotes = {{"198.51.100.4", 1194, "udp"}, {"198.51.100.5", 443, "tcp"}};
  e.CACertificate = "-----BEGIN CERTIFICATE-----\nCA\n-----END CERTIFICATE-----";
  e.ClientCertificate = "-----BEGIN CERTIFICATE-----\nCLIENT\n-----END CERTIFICATE-----";
  e.ClientKey = "-----BEGIN PRIVATE KEY-----\nKEY\n-----END PRIVATE KEY-----";
  e.Cipher = "AES-128-CBC";
  e.Auth = "SHA1";
  return e;
}

ConfigInput input(std::vector<ServerEntry> servers, std::string_view mode) {
  ConfigInput in;
  in.Servers = std::move(servers);
  in.Mode = std::string(mode);
  in.RuleSetDir = "/home/u/.config/Calvimere VPN/rulesets";
  in.CachePath = "/home/u/.config/Calvimere VPN/cache.db";
  in.ChinaApps = ChinaApps();
  in.GameApps = GameApps();
  return in;
}

std::filesystem::path testdata(std::string_view name) {
  return std::filesystem::path(CALVIMERE_CORE_TESTDATA) / name;
}

// Set CALVIMERE_UPDATE_GOLDEN=1 to rewrite the files after a deliberate change (then review the diff).
void expectGolden(const ConfigInput& in, std::string_view file) {
  auto doc = BuildConfig(in);
  ASSERT_TRUE(doc.ok()) << doc.error().text();
  const auto path = testdata(file);
  if (const char* update = std::getenv("CALVIMERE_UPDATE_GOLDEN"); update != nullptr && std::string(update) == "1") {
    std::ofstream(path, std::ios::binary) << *doc;
  }
  std::ifstream f(path, std::ios::binary);
  ASSERT_TRUE(f) << path;
  std::stringstream want;
  want << f.rdbuf();
  EXPECT_EQ(*doc, want.str()) << file;
}

TEST(BuildConfigGoldenTest, BlockedOnly) {
  ConfigInput in = input({vless("Tokyo"), hysteria2("Tokyo"), anytls("Osaka")}, ModeBlockedOnly);
  in.AlwaysVPN = {" WeChat.exe ", "  "};
  in.NeverVPN = {"steam.exe", "WECHAT.EXE", "notepad.exe"};
  expectGolden(in, "config_blocked_only.json");
}

TEST(BuildConfigGoldenTest, BypassChina) {
  ConfigInput in = input({hysteria2("Singapore")}, ModeBypassChina);
  in.Routing.VPNDomains = Names{};
  in.Routing.DirectDomains = Names{"example.jp"};
  in.InterfaceName = "calvimere0";
  in.LogLevel = "info";
  in.Config.DNSRemote = "1.1.1.1";
  in.Config.TestURL = "https://test.example/204";
  in.Config.RuleSets = std::map<std::string, std::string>{{"geoip-cn", "https://mirror.example/cn.srs"}};
  expectGolden(in, "config_bypass_china.json");
}

TEST(BuildConfigGoldenTest, Global) {
  ConfigInput in = input({vless("Tokyo"), vless("Seoul")}, ModeGlobal);
  in.AlwaysVPN = {"QQ.exe"};
  in.NeverVPN = {"qq.exe", "Notepad.exe", "GTA5.exe"};
  expectGolden(in, "config_global.json");
}

TEST(BuildConfigGoldenTest, OpenVPNEndpoint) {
  ServerEntry ws = vless("Tokyo CDN");
  ws.Security = "tls";
  ws.Transport = "ws";
  ws.Path = "/ws";
  ws.PublicKey.clear();
  ws.ShortID.clear();
  ConfigInput in = input({ws, openvpn("Japan")}, ModeBlockedOnly);
  in.Routing = {Names{}, Names{}, Names{}};
  expectGolden(in, "config_openvpn.json");
}

nlohmann::json build(const ConfigInput& in) {
  auto doc = BuildConfig(in);
  EXPECT_TRUE(doc.ok()) << doc.error().text();
  return doc.ok() ? nlohmann::json::parse(*doc) : nlohmann::json();
}

TEST(ConfigTagsTest, NumbersRepeatedNames) {
  std::vector<ServerEntry> servers = {vless("Tokyo"), vless("Tokyo"), vless("Tokyo"), vless("Tokyo (2)"),
                                      vless("Tokyo", TierFree), vless("tokyo"), vless("Tokyo", ""),
                                      vless("Tokyo", "paid"), vless("")};
  EXPECT_THAT(ConfigTags(servers),
              ElementsAre("Paid: Tokyo", "Paid: Tokyo (2)", "Paid: Tokyo (3)", "Paid: Tokyo (2) (2)", "Free: Tokyo",
                          "Paid: tokyo", "Free: Tokyo (2)", "Free: Tokyo (3)", "Paid: "));
  // Names the writer would print alike get distinct tags.
  EXPECT_THAT(ConfigTags({vless("\xff"), vless("\xfe"), vless("\xef\xbf\xbd")}),
              ElementsAre("Paid: \xef\xbf\xbd", "Paid: \xef\xbf\xbd (2)", "Paid: \xef\xbf\xbd (3)"));
  EXPECT_TRUE(ConfigTags({}).empty());
}

TEST(BuildConfigTest, TestGroupAndInterval) {
  struct Case {
    std::vector<ServerEntry> servers;
    Names selector, members;
    std::string interval;
  };
  const Case cases[] = {
      {{vless("A")}, {"auto", "Paid: A"}, {"Paid: A"}, "3m"},
      {{vless("A"), hysteria2("B")}, {"auto", "Paid: A", "Paid: B"}, {"Paid: A", "Paid: B"}, "1m"},
      {{vless("A"), vless("F", TierFree), hysteria2("G", TierFree)},
       {"auto", "Paid: A", "Free: F", "Free: G"}, {"Paid: A"}, "3m"},
      {{vless("F", TierFree), vless("G", TierFree)}, {"auto", "Free: F", "Free: G"}, {"Free: F", "Free: G"}, "1m"},
      {{vless("F", TierFree)}, {"auto", "Free: F"}, {"Free: F"}, "3m"},
      {{vless("A"), openvpn("J")}, {"auto", "Paid: A", "Free: J"}, {"Paid: A"}, "1m"},
      {{openvpn("J")}, {"auto", "Free: J"}, {"Free: J"}, "1m"},
  };
  for (const auto& c : cases) {
    auto doc = build(input(c.servers, ModeBlockedOnly));
    const auto& outbounds = doc["outbounds"];
    EXPECT_EQ(outbounds[0]["outbounds"].get<Names>(), c.selector);
    EXPECT_EQ(outbounds[1]["outbounds"].get<Names>(), c.members);
    EXPECT_EQ(outbounds[1]["interval"], c.interval);
    EXPECT_EQ(outbounds.back()["type"], "direct");
  }
}

TEST(BuildConfigTest, OpenVPNEntriesBecomeEndpointsAndCannotLoop) {
  auto doc = build(input({openvpn("J"), vless("A")}, ModeBypassChina));
  ASSERT_EQ(doc["endpoints"].size(), 1u);
  EXPECT_EQ(doc["endpoints"][0]["tag"], "Free: J");
  EXPECT_EQ(doc["outbounds"].size(), 4u);  // selector, group, the VLESS outbound, direct
  EXPECT_EQ(doc["route"]["rules"][0], nlohmann::json::parse(R"({"inbound":["Free: J"],"action":"reject"})"));
  EXPECT_FALSE(build(input({vless("A")}, ModeBypassChina)).contains("endpoints"));
}

// The process_name lists of the route rules that send to `outbound`.
std::vector<Names> processRules(const nlohmann::json& doc, std::string_view outbound) {
  std::vector<Names> out;
  for (const auto& r : doc["route"]["rules"]) {
    if (r.contains("process_name") && r["outbound"] == outbound) out.push_back(r["process_name"].get<Names>());
  }
  return out;
}

TEST(BuildConfigTest, UserChoicesWinOverBuiltInPrograms) {
  struct Case {
    std::string mode;
    Names always, never, china, games;
    std::vector<Names> proxy, direct;
  };
  const Case cases[] = {
      // On both lists: through the VPN.
      {"BLOCKED_ONLY", {"Foo.exe"}, {"foo.EXE", "bar"}, {}, {}, {{"Foo.exe"}}, {{"bar"}}},
      // A Chinese program on the always list leaves the direct rule; a never-listed game leaves the game rule.
      {"BYPASS_CHINA", {"wechat.exe"}, {"STEAM.exe"}, {"WeChat.exe", "QQ.exe"}, {"steam.exe", "cs2.exe"},
       {{"wechat.exe"}, {"cs2.exe"}}, {{"QQ.exe", "STEAM.exe"}}},
      // The never list's form wins over a built-in name differing in case.
      {"BLOCKED_ONLY", {}, {"qq.EXE"}, {"QQ.exe", "WPS.exe"}, {}, {}, {{"WPS.exe", "qq.EXE"}}},
      // Global: only the never list, no always or game rule.
      {"GLOBAL", {"a"}, {"A", "b"}, {"QQ.exe"}, {"steam.exe"}, {}, {{"b"}}},
      {"GLOBAL", {}, {}, {"QQ.exe"}, {"steam.exe"}, {}, {}},
      // An unknown mode routes programs as outside GLOBAL.
      {"Global", {}, {}, {"QQ.exe"}, {"steam.exe"}, {{"steam.exe"}}, {{"QQ.exe"}}},
  };
  for (const auto& c : cases) {
    ConfigInput in = input({vless("A")}, c.mode);
    in.AlwaysVPN = c.always;
    in.NeverVPN = c.never;
    in.ChinaApps = c.china;
    in.GameApps = c.games;
    auto doc = build(in);
    EXPECT_EQ(processRules(doc, "proxy"), c.proxy) << c.mode;
    EXPECT_EQ(processRules(doc, "direct"), c.direct) << c.mode;
  }
}

TEST(BuildConfigTest, RoutingListsAbsentTakeBuiltInsPresentEmptyGiveNoRule) {
  auto countKey = [](const nlohmann::json& rules, const char* key) {
    int n = 0;
    for (const auto& r : rules) n += r.contains(key) ? 1 : 0;
    return n;
  };
  ConfigInput absent = input({vless("A")}, ModeBlockedOnly);
  auto doc = build(absent);
  const RoutingLists builtIn = withDefaults({});
  ASSERT_EQ(builtIn.VPNDomains->size(), 9u);
  EXPECT_THAT(*builtIn.VPNIPs, ElementsAre("52.112.0.0/14", "52.122.0.0/15"));
  ASSERT_EQ(builtIn.DirectDomains->size(), 1u);
  EXPECT_EQ(doc["route"]["rules"][4]["domain_suffix"].get<Names>(), *builtIn.DirectDomains);
  EXPECT_EQ(doc["route"]["rules"][7]["domain_suffix"].get<Names>(), *builtIn.VPNDomains);
  EXPECT_EQ(doc["route"]["rules"][8]["ip_cidr"].get<Names>(), *builtIn.VPNIPs);
  EXPECT_EQ(doc["dns"]["rules"][1]["domain_suffix"].get<Names>(), *builtIn.VPNDomains);

  ConfigInput empty = absent;
  empty.Routing = {Names{}, Names{}, Names{}};
  doc = build(empty);
  EXPECT_EQ(countKey(doc["route"]["rules"], "domain_suffix"), 0);
  EXPECT_EQ(countKey(doc["route"]["rules"], "ip_cidr"), 0);
  EXPECT_EQ(countKey(doc["dns"]["rules"], "domain_suffix"), 0);

  EXPECT_EQ(withDefaults({Names{"x"}, std::nullopt, Names{}}), (RoutingLists{Names{"x"}, *builtIn.VPNIPs, Names{}}));
}

TEST(BuildConfigTest, ModesDecideRuleSetsAndFinals) {
  struct Case {
    std::string mode;
    Names ruleSets;
    std::string dnsFinal, routeFinal;
    std::size_t dnsRules;  // with the built-in lists
  };
  const Case cases[] = {
      {"BLOCKED_ONLY", {"geosite-gfw", "geoip-telegram", "geoip-google", "geosite-geolocation-cn", "geoip-cn"},
       "dns-local", "direct", 4},
      {"BYPASS_CHINA", {"geosite-geolocation-cn", "geoip-cn"}, "dns-remote", "proxy", 3},
      {"GLOBAL", {}, "dns-remote", "proxy", 1},
      {"blocked_only", {}, "dns-remote", "proxy", 2},
      {"", {}, "dns-remote", "proxy", 2},
  };
  for (const auto& c : cases) {
    auto doc = build(input({vless("A")}, c.mode));
    Names sets;
    for (const auto& s : doc["route"]["rule_set"]) sets.push_back(s["tag"]);
    EXPECT_EQ(sets, c.ruleSets) << c.mode;
    EXPECT_EQ(doc["dns"]["final"], c.dnsFinal) << c.mode;
    EXPECT_EQ(doc["route"]["final"], c.routeFinal) << c.mode;
    EXPECT_EQ(doc["dns"]["rules"].size(), c.dnsRules) << c.mode;
  }
}

TEST(BuildConfigTest, Refusals) {
  auto none = BuildConfig(input({}, ModeBlockedOnly));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().text(), "Add at least one server");

  ServerEntry bad = vless("B");
  bad.Protocol = "vless";
  auto unsupported = BuildConfig(input({vless("A"), bad, hysteria2("C")}, ModeBlockedOnly));
  ASSERT_FALSE(unsupported.ok());
  EXPECT_EQ(unsupported.error().text(), "unsupported route vless");
}

TEST(BuildConfigTest, AnyBytesGiveAValidDocument) {
  ServerEntry odd = vless("\xff\xfe<\"\\\n\x01");
  odd.Host = "\xc0\xaf";
  odd.UUID = std::string("\0\x7f", 2);
  ConfigInput in = input({odd, odd}, "\xe2\x80\xa8");
  in.AlwaysVPN = {"\xff", "\xed\xa0\x80"};
  in.RuleSetDir = "\xff";
  auto doc = BuildConfig(in);
  ASSERT_TRUE(doc.ok());
  auto parsed = nlohmann::json::parse(*doc);  // throws on invalid UTF-8 or bad JSON
  EXPECT_EQ(parsed["outbounds"][2]["tag"], "Paid: \xef\xbf\xbd\xef\xbf\xbd<\"\\\n\x01");
  EXPECT_EQ(parsed["outbounds"][3]["tag"], "Paid: \xef\xbf\xbd\xef\xbf\xbd<\"\\\n\x01 (2)");
}

TEST(RuleSetTest, JoinsFolderAndTagAsGiven) {
  auto r = ruleSet("geoip-cn", "/data/rulesets/", {{"geoip-cn", "https://r.example/cn.srs"}});
  EXPECT_EQ(nlohmann::json::parse(r.dump()), nlohmann::json::parse(R"({"type":"remote","tag":"geoip-cn",
      "format":"binary","url":"https://r.example/cn.srs","initial_path":"/data/rulesets//geoip-cn.srs",
      "http_client":{"detour":"proxy"},"update_interval":"7d"})"));
}

}  // namespace
}  // namespace calvimere::core
