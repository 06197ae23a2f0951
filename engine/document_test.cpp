/*
 * Tests DecodeDocument and CheckTags against a good document in the builder's shape. They check
 * what the decoded Document keeps, which error each one-value change produces, which fault is told
 * among several, and that the event decoder matches DecodeDocumentPlain on every single change.
 * patched derives each variant from goodDocument. held reduces a Document to comparable JSON text,
 * and repeated builds the large documents for the memory test. The allocation tests depend on the
 * testing allocator hooks and skip when the build cannot refuse or count allocations.
 */
#include "engine/document.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <tuple>

#include "base/json.h"
#include "engine/document_plain.h"
#include "testing/alloc_fault.h"

namespace calvimere::engine {
namespace {

using base::json::Value;

// A document in the shape the configuration builder writes, with one object of every type it knows.
constexpr std::string_view goodDocument = R"doc({
  "dns": {
    "final": "dns-local",
    "rules": [
      {"domain_suffix": ["nicovideo.jp"], "server": "dns-local"},
      {"domain_suffix": ["linkedin.com", "zoom.us"], "server": "dns-remote"},
      {"rule_set": "geosite-gfw", "server": "dns-remote"},
      {"rule_set": "geosite-geolocation-cn", "server": "dns-local"}
    ],
    "servers": [
      {"detour": "proxy", "server": "8.8.8.8", "tag": "dns-remote", "type": "tls"},
      {"server": "223.5.5.5", "tag": "dns-local", "type": "udp"}
    ],
    "strategy": "ipv4_only"
  },
  "endpoints": [
    {"auth": "SHA1", "auth_retry": "nointeract", "data_ciphers": ["AES-256-GCM", "AES-128-GCM", "AES-128-CBC"],
     "data_ciphers_fallback": "AES-128-CBC", "password": "vpn",
     "servers": [{"network": "udp", "server": "198.51.100.4", "server_port": 1194}],
     "tag": "Free: Japan",
     "tls": {"certificate": ["CA"], "client_certificate": [""], "client_key": [""]},
     "type": "openvpn-client", "username": "vpn"}
  ],
  "experimental": {"cache_file": {"enabled": true, "path": "/data/cache.db"}},
  "inbounds": [
    {"address": ["172.19.0.1/30", "fdfe:dcba:9876::1/126"], "auto_route": true, "stack": "mixed",
     "strict_route": true, "tag": "tun-in", "type": "tun"}
  ],
  "log": {"level": "warn", "timestamp": true},
  "outbounds": [
    {"default": "auto", "interrupt_exist_connections": true,
     "outbounds": ["auto", "Paid: Tokyo", "Paid: Tokyo (2)", "Paid: Osaka", "Free: Japan"],
     "tag": "proxy", "type": "selector"},
    {"interrupt_exist_connections": true, "interval": "1m",
     "outbounds": ["Paid: Tokyo", "Paid: Tokyo (2)", "Paid: Osaka"], "tag": "auto", "tolerance": 150,
     "type": "urltest", "url": "https://check.example.com/generate_204"},
    {"flow": "xtls-rprx-vision", "server": "203.0.113.10", "server_port": 443, "tag": "Paid: Tokyo",
     "tls": {"enabled": true, "reality": {"enabled": true, "public_key": "pk", "short_id": "0123abcd"},
             "server_name": "www.example.com", "utls": {"enabled": true, "fingerprint": "chrome"}},
     "type": "vless", "uuid": "abd2a1a7-3862-4c12-8195-9ad217f6e5df"},
    {"down_mbps": 50, "hop_interval": "30s", "obfs": {"password": "obfs", "type": "salamander"},
     "password": "pw", "server": "hy.example.net", "server_ports": ["443:443", "20000:30000"],
     "tag": "Paid: Tokyo (2)",
     "tls": {"certificate_public_key_sha256": ["Z3Vlc3M="], "enabled": true, "server_name": "hy.example.net"},
     "type": "hysteria2", "up_mbps": 20},
    {"password": "pw", "server": "2001:db8::7", "server_port": 8443, "tag": "Paid: Osaka",
     "tls": {"enabled": true, "insecure": true, "utls": {"enabled": true, "fingerprint": "chrome"}},
     "type": "anytls"},
    {"tag": "direct", "type": "direct"}
  ],
  "route": {
    "auto_detect_interface": true,
    "default_domain_resolver": "dns-local",
    "final": "direct",
    "rule_set": [
      {"format": "binary", "http_client": {"detour": "proxy"}, "initial_path": "/data/rulesets/geosite-gfw.srs",
       "tag": "geosite-gfw", "type": "remote", "update_interval": "7d", "url": "https://r.example.com/a.srs"},
      {"format": "binary", "http_client": {"detour": "proxy"}, "initial_path": "/data/rulesets/geoip-telegram.srs",
       "tag": "geoip-telegram", "type": "remote", "update_interval": "7d", "url": "https://r.example.com/b.srs"},
      {"format": "binary", "http_client": {"detour": "proxy"}, "initial_path": "/data/rulesets/geoip-google.srs",
       "tag": "geoip-google", "type": "remote", "update_interval": "7d", "url": "https://r.example.com/c.srs"},
      {"format": "binary", "http_client": {"detour": "proxy"},
       "initial_path": "/data/rulesets/geosite-geolocation-cn.srs", "tag": "geosite-geolocation-cn",
       "type": "remote", "update_interval": "7d", "url": "https://r.example.com/d.srs"},
      {"format": "binary", "http_client": {"detour": "proxy"}, "initial_path": "/data/rulesets/geoip-cn.srs",
       "tag": "geoip-cn", "type": "remote", "update_interval": "7d", "url": "https://r.example.com/e.srs"}
    ],
    "rules": [
      {"action": "reject", "inbound": ["Free: Japan"]},
      {"action": "sniff"},
      {"action": "hijack-dns", "protocol": "dns"},
      {"action": "reject", "protocol": "bittorrent"},
      {"ip_is_private": true, "outbound": "direct"},
      {"domain_suffix": ["nicovideo.jp"], "outbound": "direct"},
      {"outbound": "proxy", "process_name": ["WeChat.exe"]},
      {"outbound": "direct", "process_name": ["QQ.exe"]},
      {"outbound": "proxy", "process_name": ["steam.exe"]},
      {"domain_suffix": ["linkedin.com"], "outbound": "proxy"},
      {"ip_cidr": ["52.112.0.0/14", "52.122.0.0/15"], "outbound": "proxy"},
      {"outbound": "proxy", "rule_set": "geosite-gfw"},
      {"outbound": "proxy", "rule_set": ["geoip-telegram", "geoip-google"]},
      {"outbound": "direct", "rule_set": "geosite-geolocation-cn"},
      {"outbound": "direct", "rule_set": "geoip-cn"}
    ]
  }
})doc";

// The good document with one value replaced (or removed when `value` is empty), as JSON text.
std::string patched(const std::string& pointer, const std::string& value) {
  // goodDocument is parsed afresh on each call, so changes never build up across cases.
  Value doc = Value::parse(goodDocument);
  const Value::json_pointer p(pointer);
  // An empty value means removal. From an array the index comes from the pointer's last token and
  // later elements shift down, so removing /route/rules/0 renumbers every later rule.
  if (value.empty()) {
    Value& parent = doc[p.parent_pointer()];
    if (parent.is_array()) {
      parent.erase(std::stoul(p.back()));
    } else {
      parent.erase(p.back());
    }
  } else {
    // Assigning through a pointer adds keys that are missing, which is how /ntp or
    // /outbounds/2/transport get added.
    doc[p] = Value::parse(value);
  }
  return doc.dump();
}

TEST(DocumentTest, KeepsWhatCreationAndStartNeed) {
  auto doc = DecodeDocument(goodDocument);
  ASSERT_TRUE(doc) << doc.error().text();
  ASSERT_TRUE(doc->log.has_value());
  EXPECT_EQ(doc->log->level, "warn");
  EXPECT_TRUE(doc->log->timestamp);
  // The document names no output, and the options' output stays empty in any case.
  EXPECT_EQ(doc->log->output, "");
  ASSERT_EQ(doc->inbounds.size(), 1u);
  EXPECT_EQ(doc->inbounds[0].tag, "tun-in");
  EXPECT_EQ(doc->inbounds[0].addresses.Texts(), (std::vector<std::string>{"172.19.0.1/30", "fdfe:dcba:9876::1/126"}));
  EXPECT_EQ(doc->inbounds[0].interfaceName, "");
  // Free: Japan is last because endpoints are walked after all outbounds.
  EXPECT_EQ(doc->outboundTags.Texts(), (std::vector<std::string>{"proxy", "auto", "Paid: Tokyo", "Paid: Tokyo (2)",
                                                         "Paid: Osaka", "direct", "Free: Japan"}));
  // The endpoint's tag shows up among the inbounds too.
  EXPECT_EQ(doc->inboundTags.Texts(), (std::vector<std::string>{"tun-in", "Free: Japan"}));
  EXPECT_EQ(doc->dnsServerTags.Texts(), (std::vector<std::string>{"dns-remote", "dns-local"}));
  // All five remote rule sets have an initial_path, so each becomes a file.
  ASSERT_EQ(doc->ruleSetFiles.size(), 5u);
  EXPECT_EQ(doc->ruleSetFiles[4].tag, "geoip-cn");
  EXPECT_EQ(doc->ruleSetFiles[4].path, "/data/rulesets/geoip-cn.srs");
  EXPECT_EQ(doc->cachePath, "/data/cache.db");
  EXPECT_TRUE(CheckTags(*doc));

  // Every section is optional, so an empty object decodes.
  auto empty = DecodeDocument("{}");
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_FALSE(empty->log.has_value());
  EXPECT_TRUE(empty->inbounds.empty());
  EXPECT_FALSE(empty->cachePath.has_value());
}

// Each allocation of a decoding after the JSON reader's own refused in turn: the decoder answers or throws
// std::bad_alloc for the caller to handle; taking the decoded tree apart never ends the program.
TEST(DocumentTest, RunningOutOfMemoryWhileDecodingIsAFailureNeverFatal) {
  if (!::calvimere::testing::AllocationFaultsAvailable()) GTEST_SKIP() << "no allocation can be refused in this build";
  // One full decode is counted first, so the loop can refuse each allocation in turn, 0 to n - 1.
  const long n = ::calvimere::testing::CountAllocations([] { (void)DecodeDocument(goodDocument); });
  ASSERT_GT(n, 0);
  int threw = 0;
  int told = 0;
  for (long i = 0; i < n; ++i) {
    try {
      ::calvimere::testing::FailAllocation fail(i);
      auto doc = DecodeDocument(goodDocument);
      if (!doc) {
        // An error return must carry the reader's out-of-memory cause. Any other error would
        // present exhaustion as a fault of the document.
        EXPECT_TRUE(doc.error().Has(base::json::outOfMemory)) << "allocation " << i << ": " << doc.error().text();
        ++told;
      }
    } catch (const std::bad_alloc&) {
      ++threw;
    }
  }
  // Reading the text answers an error; the decoding after it throws.
  EXPECT_GT(told, 0);
  EXPECT_GT(threw, 0);
}

TEST(DocumentTest, DocumentLogOutputIsKeptApartFromTheOptions) {
  // The test adds an output to log; decoding keeps it only in logOutput.
  auto doc = DecodeDocument(patched("/log/output", R"("/etc/shadow")"));
  ASSERT_TRUE(doc) << doc.error().text();
  EXPECT_EQ(doc->log->output, "");
  EXPECT_EQ(doc->logOutput, "/etc/shadow");
}

TEST(DocumentTest, MalformedJsonGivesTheReadersErrorWithItsPosition) {
  // Covers a missing value, empty text, trailing text after a complete value, and text that is not
  // JSON.
  for (const std::string_view text : {std::string_view("{\"log\": }"), std::string_view(""),
                                      std::string_view("{} x"), std::string_view("not json")}) {
    SCOPED_TRACE(text);
    auto doc = DecodeDocument(text);
    ASSERT_FALSE(doc);
    auto parsed = base::json::Parse(text);
    ASSERT_FALSE(parsed);
    // The decoder's text must be the reader's text with only the prefix added.
    EXPECT_EQ(doc.error().text(), "decode config: " + parsed.error().text());
    EXPECT_NE(doc.error().text().find("at byte"), std::string::npos);
    // The reader's error stays reachable as the cause, which is what lets the out-of-memory test
    // look for its kind.
    ASSERT_NE(doc.error().cause(), nullptr);
  }
}

// The reader's error quotes the token it read last: only its beginning, also when the token holds quotes itself, and
// what the error says after the token stays.
TEST(DocumentTest, TheReadersErrorQuotesOnlyTheBeginningOfItsToken) {
  // The text is longer than 63 characters so the quote must be cut, and the apostrophe puts a
  // quote inside the token.
  const std::string longText = "it's " + std::string(200, 'k');
  struct Case {
    std::string text, want;
  } cases[] = {
      {R"({"log":{"level":1)" + std::string(400, '0') + "}}",
       "decode config: parse error at byte 417: number overflow parsing '1" + std::string(63, '0') + "...'"},
      {R"({"log":{"output":")" + longText,
       "decode config: parse error at byte 224: syntax error while parsing value - invalid string: missing closing "
       "quote; last read: '\"" + longText.substr(0, 63) + "...'"},
      {R"({"dns":{"rules":[{"domain_suffix":["a" ")" + longText,
       "decode config: parse error at byte 246: syntax error while parsing array - invalid string: missing closing "
       "quote; last read: '\"" + longText.substr(0, 63) + "...'; expected ']'"},
  };
  // In the first case, 417 equals the 17 bytes before the zeros plus the 400 zeros.
  for (const Case& c : cases) {
    auto doc = DecodeDocument(c.text);
    ASSERT_FALSE(doc) << c.text;
    EXPECT_EQ(doc.error().text(), c.want);
  }
}

// Each case changes one value of the good document; `want` empty means it still decodes and its tags check out.
TEST(DocumentTest, RefusesWhatLiesOutsideTheVocabulary) {
  // Each case is one change made through patched, so every expected place is relative to
  // goodDocument's layout.
  struct Case {
    // pointer is a JSON pointer into goodDocument, and an empty value removes what it points at.
    std::string pointer, value, want;
    bool atCheck = false;  // the failure comes from CheckTags, not from decoding
  } cases[] = {
      // Accepted variations.
      {"/outbounds/2/transport", R"({"headers": {"Host": "cdn.example.com"}, "path": "/", "type": "ws"})", ""},
      {"/inbounds/0/interface_name", R"("calv0")", ""},
      {"/route/rules/12/rule_set", R"("geoip-google")", ""},
      {"/route/rule_set/0",
       R"({"format": "source", "path": "/data/rulesets/gfw.json", "tag": "geosite-gfw", "type": "local"})", ""},
      {"/log/level", "null", ""},
      {"/route/rules/0", "", ""},
      {"/experimental/cache_file/enabled", "false", ""},
      // Unknown types name themselves.
      {"/outbounds/2/type", R"("shadowsocks")", "decode config: outbounds[2]: unknown outbound type \"shadowsocks\""},
      {"/inbounds/0/type", R"("mixed")", "decode config: inbounds[0]: unknown inbound type \"mixed\""},
      {"/endpoints/0/type", R"("wireguard")", "decode config: endpoints[0]: unknown endpoint type \"wireguard\""},
      {"/dns/servers/1/type", R"("https")", "decode config: dns.servers[1]: unknown DNS server type \"https\""},
      {"/route/rule_set/0/type", R"("inline")", "decode config: route.rule_set[0]: unknown rule-set type \"inline\""},
      {"/outbounds/2/transport", R"({"type": "grpc"})",
       "decode config: outbounds[2].transport: unknown transport type \"grpc\""},
      {"/outbounds/5/type", "", "decode config: outbounds[5]: missing type"},
      {"/outbounds/5/type", R"("")", "decode config: outbounds[5]: missing type"},
      {"/outbounds/5", "5", "decode config: outbounds[5]: want an object"},
      {"/route/rule_set/1", "[]", "decode config: route.rule_set[1]: want an object"},
      {"/dns/servers/0/type", "1", "decode config: dns.servers[0].type: want a string"},
      // Unknown keys, at every level.
      {"/ntp", "{}", "decode config: unknown field \"ntp\""},
      {"/outbounds/2/tls/utls/extra", "1", "decode config: outbounds[2].tls.utls: unknown field \"extra\""},
      {"/dns/servers/1/detour", R"("proxy")", "decode config: dns.servers[1]: unknown field \"detour\""},
      {"/route/rules/4/Outbound", R"("direct")", "decode config: route.rules[4]: unknown field \"Outbound\""},
      // Values of the wrong kind or out of range.
      {"/log/timestamp", R"("yes")", "decode config: log.timestamp: want true or false"},
      {"/log/level", R"("verbose")", "decode config: log.level: unknown level \"verbose\""},
      {"/outbounds/2/server_port", "70000", "decode config: outbounds[2].server_port: out of range: 70000"},
      {"/outbounds/2/server_port", "443.0", "decode config: outbounds[2].server_port: want an integer"},
      {"/outbounds/2/server_port", R"("443")", "decode config: outbounds[2].server_port: want an integer"},
      {"/outbounds/1/tolerance", "18446744073709551615", "decode config: outbounds[1].tolerance: want an integer"},
      {"/outbounds/1/interval", R"("1 minute")", "decode config: outbounds[1].interval: invalid duration \"1 minute\""},
      {"/outbounds/3/server_ports/1", R"("30000:20000")",
       "decode config: outbounds[3].server_ports[1]: invalid port range \"30000:20000\""},
      {"/outbounds/3/obfs/type", R"("xor")", "decode config: outbounds[3].obfs.type: unknown obfs type \"xor\""},
      {"/outbounds/0/outbounds", "[]", "decode config: outbounds[0].outbounds: missing tags"},
      {"/outbounds/0/outbounds/1", "7", "decode config: outbounds[0].outbounds[1]: want a string"},
      {"/outbounds", "{}", "decode config: outbounds: want a list"},
      {"/outbounds/2/tls", "true", "decode config: outbounds[2].tls: want an object"},
      {"/outbounds/4/tag", "", "decode config: outbounds[4]: missing tag"},
      {"/inbounds/0/address/0", R"("172.19.0.1")", "decode config: inbounds[0].address[0]: invalid prefix \"172.19.0.1\""},
      {"/inbounds/0/address/0", R"("172.19.0.1/33")",
       "decode config: inbounds[0].address[0]: invalid prefix \"172.19.0.1/33\""},
      {"/inbounds/0/stack", R"("lwip")", "decode config: inbounds[0].stack: unknown stack \"lwip\""},
      {"/inbounds/1", R"({"type": "tun", "tag": "tun-in-2", "address": ["172.20.0.1/30"]})",
       "decode config: inbounds[1]: more than one tun inbound"},
      // Production bounds of the integers, and header values of every kind.
      {"/outbounds/2/server_port", "65535", ""},
      {"/outbounds/2/server_port", "65536", "decode config: outbounds[2].server_port: out of range: 65536"},
      {"/outbounds/2/server_port", "9223372036854775807",
       "decode config: outbounds[2].server_port: out of range: 9223372036854775807"},
      {"/outbounds/2/server_port", "9223372036854775808", "decode config: outbounds[2].server_port: want an integer"},
      {"/outbounds/3/up_mbps", "2147483647", ""},
      {"/outbounds/3/up_mbps", "2147483648", "decode config: outbounds[3].up_mbps: out of range: 2147483648"},
      {"/outbounds/2/transport", R"({"type": "ws", "headers": {"Host": ["a", "b"]}})", ""},
      {"/outbounds/2/transport", R"({"type": "ws", "headers": {"Host": ["a", 5]}})",
       "decode config: outbounds[2].transport.headers.Host: want a string or a list of strings"},
      {"/outbounds/2/transport", R"({"type": "ws", "headers": {"Host": null}})",
       "decode config: outbounds[2].transport.headers.Host: want a string or a list of strings"},
      {"/outbounds/2/transport", R"({"type": "ws", "headers": {"Host": {"a": "b"}}})",
       "decode config: outbounds[2].transport.headers.Host: want a string or a list of strings"},
      {"/outbounds/2/transport", R"({"type": "ws", "headers": {"Host": [["a"]]}})",
       "decode config: outbounds[2].transport.headers.Host: want a string or a list of strings"},
      {"/outbounds/2/transport", R"({"type": "ws", "headers": ["Host"]})",
       "decode config: outbounds[2].transport.headers: want an object"},
      // Of two faults in one list, the first.
      {"/dns/rules/0/domain_suffix", "[5, 6]", "decode config: dns.rules[0].domain_suffix[0]: want a string"},
      // A text from the document is quoted by its beginning only.
      {"/log/level", "\"" + std::string(100, 'v') + "\"",
       "decode config: log.level: unknown level \"" + std::string(64, 'v') + "\"..."},
      {"/outbounds/2/transport", R"({"type": "ws", "headers": {")" + std::string(100, 'h') + R"(": 1}})",
       "decode config: outbounds[2].transport.headers." + std::string(64, 'h') + ": want a string or a list of strings"},
      {"/inbounds/0/interface_name", R"("a-name-too-long-for-linux")",
       "decode config: inbounds[0].interface_name: invalid interface name \"a-name-too-long-for-linux\""},
      {"/inbounds/0/interface_name", R"("../tun0")",
       "decode config: inbounds[0].interface_name: invalid interface name \"../tun0\""},
      {"/dns/strategy", R"("ipv4")", "decode config: dns.strategy: unknown strategy \"ipv4\""},
      {"/dns/rules/0/server", "", "decode config: dns.rules[0]: missing server"},
      {"/route/rules/11/ip_cidr/0", R"("52.112.0.0/99")",
       "decode config: route.rules[11].ip_cidr[0]: invalid prefix \"52.112.0.0/99\""},
      {"/route/rules/1/action", R"("drop")", "decode config: route.rules[1].action: unknown action \"drop\""},
      {"/route/rules/4/outbound", "", "decode config: route.rules[4]: missing outbound"},
      {"/route/rules/1/outbound", R"("direct")",
       "decode config: route.rules[1].outbound: not allowed with action \"sniff\""},
      {"/route/rule_set/0/format", R"("json")", "decode config: route.rule_set[0].format: unknown format \"json\""},
      {"/route/rule_set/0/url", "", "decode config: route.rule_set[0]: missing url"},
      {"/endpoints/0/servers/0/network", R"("sctp")",
       "decode config: endpoints[0].servers[0].network: unknown network \"sctp\""},
      {"/experimental/cache_file/path", "1", "decode config: experimental.cache_file.path: want a string"},
      // Tags that are missing or taken twice.
      {"/outbounds/0/default", R"("fastest")", "outbounds[0].default: outbound \"fastest\" not found", true},
      {"/outbounds/1/outbounds/0", R"("Paid: Kyoto")", "outbounds[1].outbounds: outbound \"Paid: Kyoto\" not found",
       true},
      {"/outbounds/4/tag", R"("Paid: Tokyo")", "duplicate outbound tag \"Paid: Tokyo\"", true},
      {"/endpoints/0/tag", R"("direct")", "duplicate outbound tag \"direct\"", true},
      {"/dns/servers/0/detour", R"("vpn")", "dns.servers[0].detour: outbound \"vpn\" not found", true},
      {"/dns/rules/1/server", R"("dns-fake")", "dns.rules[1].server: DNS server \"dns-fake\" not found", true},
      {"/dns/final", R"("dns-fake")", "dns.final: DNS server \"dns-fake\" not found", true},
      {"/route/default_domain_resolver", R"("local")",
       "route.default_domain_resolver: DNS server \"local\" not found", true},
      {"/route/final", R"("block")", "route.final: outbound \"block\" not found", true},
      {"/route/rules/0/inbound/0", R"("Free: Korea")", "route.rules[0].inbound: inbound \"Free: Korea\" not found",
       true},
      {"/route/rules/12/rule_set/1", R"("geoip-us")", "route.rules[12].rule_set: rule-set \"geoip-us\" not found",
       true},
      {"/dns/rules/2/rule_set", R"("geosite-x")", "dns.rules[2].rule_set: rule-set \"geosite-x\" not found", true},
      {"/route/rule_set/0/http_client/detour", R"("Paid: Nowhere")",
       "route.rule_set[0].http_client.detour: outbound \"Paid: Nowhere\" not found", true},
      {"/route/rule_set/1/tag", R"("geosite-gfw")", "duplicate rule-set tag \"geosite-gfw\"", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pointer + " = " + (c.value.empty() ? "<removed>" : c.value));
    auto doc = DecodeDocument(patched(c.pointer, c.value));
    // Decoding faults are compared directly. All other cases must decode, then pass CheckTags or
    // fail it with the wanted text, which carries no decode config prefix.
    if (!c.atCheck && !c.want.empty()) {
      ASSERT_FALSE(doc);
      EXPECT_EQ(doc.error().text(), c.want);
      continue;
    }
    ASSERT_TRUE(doc) << doc.error().text();
    auto checked = CheckTags(*doc);
    if (c.want.empty()) {
      EXPECT_TRUE(checked) << checked.error().text();
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().text(), c.want);
    }
  }
}

// What a change of one value cannot write: other tops, repeated keys, and the order in which faults of one object
// are told (its type, then its keys, then its values, each first in the document).
TEST(DocumentTest, TellsTheFaultThatMattersMost) {
  // Whole texts are used here, since duplicate keys and a root that is not an object cannot come
  // from changing one value of a parsed tree.
  struct Case {
    std::string_view text, want;
  } cases[] = {
      {"[]", "decode config: want an object"},
      {"[{}]", "decode config: want an object"},
      {"5", "decode config: want an object"},
      {"null", "decode config: want an object"},
      {R"({"log":{"level":"warn","level":"info"}})", "decode config: log: duplicate field \"level\""},
      {R"({"log":{},"log":{}})", "decode config: duplicate field \"log\""},
      {R"({"outbounds":[{"tag":"a","type":"direct","type":"direct"}]})",
       "decode config: outbounds[0]: duplicate field \"type\""},
      // The builder writes keys sorted, so "type" comes after the keys that it allows.
      {R"({"outbounds":[{"server":"x","tag":"a","type":"direct"}]})", "decode config: outbounds[0]: unknown field \"server\""},
      {R"({"outbounds":[{"server":5,"tag":"a","type":"direct"}]})", "decode config: outbounds[0]: unknown field \"server\""},
      {R"({"outbounds":[{"port":1,"tls":{"x":1},"type":"socks"}]})",
       "decode config: outbounds[0]: unknown outbound type \"socks\""},
      {R"({"outbounds":[{"tag":5,"type":7}]})", "decode config: outbounds[0].type: want a string"},
      {R"({"outbounds":[{"tls":{"enabled":1},"zone":1,"tag":"a","type":"vless"}]})",
       "decode config: outbounds[0]: unknown field \"zone\""},
      {R"({"outbounds":[{"obfs":{},"tag":"a","tls":{"enabled":1},"type":"vless"}]})",
       "decode config: outbounds[0]: unknown field \"obfs\""},
      {R"({"log":{"timestamp":"x","level":5}})", "decode config: log.timestamp: want true or false"},
      {R"({"route":{"rules":[{"outbound":5}]}})", "decode config: route.rules[0].outbound: want a string"},
      {R"({"ntp":{"a":[{"b":[]}]},"log":{"level":"x"}})", "decode config: unknown field \"ntp\""},
      {R"({"log":{"level":"x"},"ntp":{"a":[{"b":[]}]}})", "decode config: unknown field \"ntp\""},
      {R"({"log":{"level":[[{}]],"output":5}})", "decode config: log.level: want a string"},
      // A fault of the JSON text comes before any other.
      {R"({"ntp":1,"log":})", "decode config: parse error at byte 16: syntax error while parsing value - unexpected "
                              "'}'; expected '[', '{', or a literal"},
  };
  // For instance, a socks type with unknown keys reports only the type, and a type of the wrong
  // kind is told before a tag of the wrong kind.
  for (const Case& c : cases) {
    auto doc = DecodeDocument(c.text);
    ASSERT_FALSE(doc) << c.text;
    EXPECT_EQ(doc.error().text(), c.want) << c.text;
  }
}

// Creation judges the values of the enabled parts only, and tells the first at fault; the owner's tag may come after
// its TLS object, as the builder's sorted keys put it.
TEST(DocumentTest, CreationJudgesTheFirstValueAtFaultOfWhatIsEnabled) {
  const std::string pin = R"("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=")";  // 32 bytes
  // Only bad1 is named: the first refused value is told and bad2 is never judged.
  const std::string badPin = "outbound \"a\": invalid certificate public key SHA-256 \"bad1\"";
  struct Case {
    std::string tls, want;
  } cases[] = {
      {R"({"enabled":true,"certificate_public_key_sha256":[)" + pin + R"(,"bad1","bad2"]})", badPin},
      {R"({"enabled":true,"certificate_public_key_sha256":"bad1"})", badPin},
      {R"({"certificate_public_key_sha256":["bad1"],"enabled":true})", badPin},
      {R"({"enabled":true,"certificate_public_key_sha256":[)" + pin + "]}", ""},
      {R"({"enabled":false,"certificate_public_key_sha256":["bad1"]})", ""},
      {R"({"enabled":true,"utls":{"enabled":false,"fingerprint":"x"}})", ""},
      {R"({"enabled":false,"utls":{"enabled":true,"fingerprint":"x"}})", ""},
      {R"({"enabled":true,"utls":{"fingerprint":"x","enabled":true}})", "outbound \"a\": unknown uTLS fingerprint \"x\""},
      {R"({"enabled":true,"reality":{"enabled":false,"public_key":"x"}})", ""},
      {R"({"enabled":true,"reality":{"enabled":true,"public_key":"x"}})", "outbound \"a\": invalid REALITY public key \"x\""},
  };
  for (const Case& c : cases) {
    // The tag follows tls in the text, so the owner's name must be known before the TLS values are
    // queued.
    const std::string text = R"({"outbounds":[{"server":"s","tls":)" + c.tls + R"(,"tag":"a","type":"anytls"}]})";
    // Both decoders must give CheckValues the same first fault, though the event decoder keeps
    // only the first at fault.
    for (auto decode : {DecodeDocument, DecodeDocumentPlain}) {
      auto doc = decode(text);
      ASSERT_TRUE(doc) << c.tls << ": " << doc.error().text();
      auto judged = CheckValues(doc->values);
      EXPECT_EQ(judged ? std::string() : judged.error().text(), c.want) << c.tls;
    }
  }
}

// The documents that the configuration builder's own tests pin, when they are in the tree.
TEST(DocumentTest, TakesTheBuildersGoldenDocuments) {
  for (const char* name : {"config_blocked_only.json", "config_bypass_china.json", "config_global.json",
                           "config_openvpn.json"}) {
    SCOPED_TRACE(name);
    // The path is built from the source-directory macro that the build defines.
    std::ifstream in(std::string(CALVIMERE_SOURCE_DIR) + "/core/config/testdata/" + name);
    ASSERT_TRUE(in) << "the golden document is missing";
    std::stringstream text;
    text << in.rdbuf();
    auto doc = DecodeDocument(text.str());
    ASSERT_TRUE(doc) << doc.error().text();
    EXPECT_TRUE(CheckTags(*doc));
  }
}

// What a decoded document holds, as one comparable text; the order of references, which the two readings find in
// different orders, is left out, and values as creation judges them.
std::string held(const Document& d) {
  Value out = Value::object();
  // The log options become a four-element array in field order.
  if (d.log) out["log"] = {d.log->disabled, d.log->level, d.log->output, d.log->timestamp};
  out["logOutput"] = d.logOutput;
  for (const TunInbound& t : d.inbounds) out["inbounds"].push_back({t.tag, t.addresses.Texts(), t.interfaceName});
  out["tags"] = {d.outboundTags.Texts(), d.inboundTags.Texts(), d.dnsServerTags.Texts(), d.ruleSetTags.Texts()};
  std::vector<std::tuple<std::string, int, std::string>> refs;
  // Each reference becomes a tuple of place, kind and tag, so sorting orders them by place first.
  for (const TagReference& r : d.references.All()) refs.emplace_back(r.where, static_cast<int>(r.kind), r.tag);
  std::sort(refs.begin(), refs.end());
  for (const auto& [where, kind, tag] : refs) out["references"].push_back({where, kind, tag});
  const auto judged = CheckValues(d.values);  // the plain reading keeps every value, the events the first at fault
  // Only the text of creation's first refusal is compared, or empty when every value passes.
  out["values"] = judged ? std::string() : judged.error().text();
  for (const RuleSetFile& f : d.ruleSetFiles) out["files"].push_back({f.tag, f.path});
  if (d.cachePath) out["cache"] = *d.cachePath;
  return out.dump();
}

// Every value of the good document, each replaced in turn by values of every kind or removed: a document with one
// change decodes alike through the events and through the tree, to the same Document or to the same error.
TEST(DocumentTest, DecodesAsThePlainReadingForEveryOneChange) {
  const Value good = Value::parse(goodDocument);
  std::vector<std::string> pointers;
  // Collects a pointer to every node, containers included, so whole objects and lists are replaced
  // or removed as well as leaves.
  std::function<void(const Value&, const std::string&)> visit = [&](const Value& v, const std::string& at) {
    if (!at.empty()) pointers.push_back(at);
    if (v.is_object()) {
      for (auto it = v.begin(); it != v.end(); ++it) visit(it.value(), at + "/" + it.key());
    } else if (v.is_array()) {
      for (std::size_t i = 0; i < v.size(); ++i) visit(v[i], at + "/" + std::to_string(i));
    }
  };
  visit(good, "");
  // Removal, each JSON kind, an empty string, lists of a number, a text and an object, and a
  // number over the port range.
  const std::string values[] = {"", "null", "-1", "1.5", "true", R"("x")", R"("")", "[5]", R"(["x"])", "[{}]", "{}",
                                "70000"};
  int accepted = 0;
  int refused = 0;
  for (const std::string& pointer : pointers) {
    for (const std::string& value : values) {
      const std::string text = patched(pointer, value);
      SCOPED_TRACE(pointer + " = " + (value.empty() ? "<removed>" : value));
      auto streamed = DecodeDocument(text);
      auto plain = DecodeDocumentPlain(text);
      // On a mismatch, the message shows the error of whichever side refused.
      ASSERT_EQ(bool(streamed), bool(plain)) << (streamed ? plain.error().text() : streamed.error().text());
      if (!streamed) {
        EXPECT_EQ(streamed.error().text(), plain.error().text());
        ++refused;
        continue;
      }
      ++accepted;
      EXPECT_EQ(held(*streamed), held(*plain));
      auto checked = CheckTags(*streamed);
      auto checkedPlain = CheckTags(*plain);
      ASSERT_EQ(bool(checked), bool(checkedPlain));
      // A tag named at several places is told at its first in the document, which the plain reading may find later.
      if (!checked) {
        const std::string& a = checked.error().text();
        const std::string& b = checkedPlain.error().text();
        // Only the text from the first ": " on is compared. The place before it may differ, since
        // each reading can meet a repeated tag at a different first place.
        EXPECT_EQ(a.substr(a.find(": ")), b.substr(b.find(": ")));
      }
    }
  }
  // Guards that the changes reach both paths: more than 100 accepted and more than 1000 refused.
  EXPECT_GT(accepted, 100) << refused;
  EXPECT_GT(refused, 1000) << accepted;
}

// `item` repeated between `head` and `tail` to about `size` bytes.
std::string repeated(std::string_view head, std::string_view item, std::string_view tail, std::size_t size) {
  // The loop stops before head, items and tail would reach size, so the result stays under size
  // unless head and tail alone exceed it.
  std::string text(head);
  while (text.size() + item.size() + tail.size() < size) text += item;
  // The trailing comma of the last item is dropped to keep the list valid JSON. An item with no
  // trailing comma is left as it is.
  if (text.back() == ',') text.pop_back();
  return text + std::string(tail);
}

// Reads every event and keeps nothing: what the JSON reader itself holds.
class Quiet final : public base::json::Events {
 public:
  // Every handler returns true so the walk reaches the end while keeping nothing.
  bool Null() override { return true; }
  bool Boolean(bool) override { return true; }
  bool Integer(std::int64_t) override { return true; }
  bool Unsigned(std::uint64_t) override { return true; }
  bool Float(double) override { return true; }
  bool String(std::string&) override { return true; }
  bool Key(std::string&) override { return true; }
  bool StartObject() override { return true; }
  bool EndObject() override { return true; }
  bool StartArray() override { return true; }
  bool EndArray() override { return true; }
};

// Documents of every shape that costs a decoder the most, of 1 MiB: decoding and checking the tags hold at most about
// 4 times the document at once, what the Document keeps included. A single long text costs the JSON reader more by
// itself (its token grows by doubling, and it keeps a copy of the raw token): there, decoding adds at most the
// document once to what the reader holds.
TEST(DocumentTest, DecodingHoldsAFewTimesTheDocumentWhateverItsShape) {
  if (!::calvimere::testing::AllocationFaultsAvailable()) GTEST_SKIP() << "no allocation is counted in this build";
  const std::size_t size = std::size_t{1} << 20;
  // A single quoted text of size characters, used both as a key and as a tag.
  const std::string longText = "\"" + std::string(size, 'k') + "\"";
  std::string distinctTags = R"({"outbounds":[)";
  // Entries are added until the text reaches size, each with a fresh tag, so the tag lists grow
  // with the document.
  for (int i = 0; distinctTags.size() < size; ++i) distinctTags += R"({"type":"direct","tag":"o)" + std::to_string(i) + R"("},)";
  // The last comma becomes the closing bracket of the list.
  distinctTags.back() = ']';
  distinctTags += '}';
  const struct {
    const char* name;
    std::string doc;
    // Marks shapes whose single token the reader itself grows, which changes the bound below.
    bool oneLongText = false;
  } shapes[] = {
      {"empty objects", repeated("[", "{},", "]", size)},
      {"listed objects", repeated(R"({"outbounds":[)", "{},", "]}", size)},
      {"numbers", repeated(R"({"dns":{"rules":[{"domain_suffix":[)", "0,", "]}]}}", size)},
      {"texts", repeated(R"({"dns":{"rules":[{"domain_suffix":[)", R"("a.example.com",)", R"(],"server":"d"}]}})", size)},
      {"prefixes", repeated(R"({"route":{"rules":[{"ip_cidr":[)", R"("10.0.0.0/8",)", R"(],"outbound":"o"}]}})", size)},
      {"tunnel prefixes", repeated(R"({"inbounds":[{"type":"tun","tag":"t","address":[)", R"("10.0.0.0/8",)", "]}]}", size)},
      {"unknown key", "{" + longText + ":1}", true},
      {"long number", R"({"log":{"level":1)" + std::string(size, '0') + "}}"},
      {"long tag", R"({"route":{"final":)" + longText + "}}", true},
      {"references", repeated(R"({"outbounds":[{"type":"selector","tag":"a","outbounds":[)", R"("a",)", "]}]}", size)},
      {"references in many places", repeated(R"({"route":{"rules":[)", R"({"outbound":"a"},)", "]}}", size)},
      {"distinct tags", distinctTags},
      {"pins", repeated(R"({"outbounds":[{"type":"anytls","tag":"a","tls":{"enabled":true,"certificate_public_key_sha256":[)",
                        R"("a",)", "]}}]}", size)},
  };
  for (const auto& shape : shapes) {
    // Peak bytes held across decoding and CheckTags together.
    const long most = ::calvimere::testing::MostBytesHeld([&] {
      auto doc = DecodeDocument(shape.doc);
      if (doc) (void)CheckTags(*doc);
    });
    Quiet quiet;
    // Peak of the reader alone, with a handler that keeps nothing, as the baseline for the
    // long-token shapes.
    const long reader = ::calvimere::testing::MostBytesHeld([&] { (void)base::json::Walk(shape.doc, quiet); });
    const double n = static_cast<double>(shape.doc.size());
    // For one long text the bound is the reader's own ratio plus one document, but never under 4.
    // Every other shape must stay within 4 times the document.
    EXPECT_LE(static_cast<double>(most) / n, shape.oneLongText ? std::max(4.0, static_cast<double>(reader) / n + 1) : 4.0)
        << shape.name << ": the reader alone " << static_cast<double>(reader) / n;
  }
}

}  // namespace
}  // namespace calvimere::engine
