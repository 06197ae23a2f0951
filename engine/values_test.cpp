/*
 * Starts an Engine on a document that passes every check, and on copies with one value replaced or
 * removed, then compares the start's error text with the expected one. patched edits the document
 * through a JSON pointer. start runs one start, checks the status and returns the error text, or
 * empty after stopping a started engine. The first test's table covers each ValueKind and the port
 * ranges. The second runs every accepted fingerprint name on both outbounds that carry one.
 */
#include "engine/values.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "engine/engine.h"

namespace calvimere::engine {
namespace {

using base::json::Value;

// One outbound of each proxy type and both DNS server types, with values the engine takes; no inbound, so a start
// needs no TUN device. The REALITY key is sha256("0") in base64url, the pin the same bytes in standard base64.
constexpr std::string_view goodDocument = R"doc({
  "log": {"disabled": true},
  "dns": {
    "servers": [
      {"type": "tls", "tag": "dns-remote", "server": "8.8.8.8", "detour": "direct"},
      {"type": "udp", "tag": "dns-local", "server": "223.5.5.5"}
    ],
    "final": "dns-local"
  },
  "outbounds": [
    {"type": "vless", "tag": "Paid: Tokyo", "server": "203.0.113.10", "server_port": 443,
     "uuid": "abd2a1a7-3862-4c12-8195-9ad217f6e5df", "flow": "xtls-rprx-vision",
     "tls": {"enabled": true, "server_name": "www.example.com",
             "utls": {"enabled": true, "fingerprint": "chrome"},
             "reality": {"enabled": true, "public_key": "X-zrZv_IbzjZUnhsbWlsecLbwjndTpG0ZynXOif7V-k",
                         "short_id": "0123abcd"}}},
    {"type": "hysteria2", "tag": "Paid: Osaka", "server": "hy.example.net", "password": "pw",
     "up_mbps": 20, "down_mbps": 50, "server_ports": ["443:443", "20000:30000"], "hop_interval": "30s",
     "obfs": {"type": "salamander", "password": "obfs"},
     "tls": {"enabled": true, "server_name": "hy.example.net",
             "certificate_public_key_sha256": ["X+zrZv/IbzjZUnhsbWlsecLbwjndTpG0ZynXOif7V+k="]}},
    {"type": "anytls", "tag": "Paid: Kobe", "server": "2001:db8::7", "server_port": 8443, "password": "pw",
     "tls": {"enabled": true, "utls": {"enabled": true, "fingerprint": "firefox"}}},
    {"type": "direct", "tag": "direct"}
  ],
  "route": {"final": "direct"}
})doc";

// The good document with one value replaced (or removed when `value` is empty), as JSON text.
std::string patched(const std::string& pointer, const std::string& value) {
  // Parsed afresh on every call, so no case sees another case's change.
  Value doc = Value::parse(goodDocument);
  // The pointer's last token and its parent pointer name the member or element to change and the
  // object or array that holds it.
  const Value::json_pointer p(pointer);
  // An empty value means removal: "/outbounds/0/uuid" erases "uuid" from outbounds[0], so the
  // engine sees the value as missing.
  if (value.empty()) {
    doc[p.parent_pointer()].erase(p.back());
  } else {
    // The value is JSON text, so a string has to carry its quotes, as in R"("x")". A whole object
    // can replace a part, as the cases that disable tls parts do.
    doc[p] = Value::parse(value);
  }
  // The edited document goes to Start as text, the way a real document would.
  return doc.dump();
}

// What the stand-in engine's start answers: empty when the tunnel started.
std::string start(const std::string& document) {
  Engine e("");
  auto r = e.Start(document);
  if (!r) {
    // A failed start must leave the engine stopped; a successful one must report started before
    // Stop.
    EXPECT_EQ(e.status(), statusStopped);
    return r.error().text();
  }
  EXPECT_EQ(e.status(), statusStarted);
  e.Stop();
  return "";
}

// Each fault must name its owner as the reader recorded it: outbounds by quoted tag, DNS servers
// as DNS server "tag". Port ranges are judged while decoding, so their errors begin with "decode
// config:" and the path, such as outbounds[1].server_ports[1]. An empty obfs password, given or
// removed, is refused the same way.
TEST(EngineValuesTest, StartRefusesWhatTheEngineRefusesNamingOwnerAndValue) {
  // Outbounds 0, 1 and 2 of the good document carry these three tags in that order.
  const std::string tokyo = "outbound \"Paid: Tokyo\": ";
  const std::string osaka = "outbound \"Paid: Osaka\": ";
  const std::string kobe = "outbound \"Paid: Kobe\": ";
  // For the pins, only the padded standard form passes. The same text without padding, in the url
  // alphabet, with bytes cut or added, or as 64 hex characters (which read as base64 give 48
  // bytes, not 32) is refused, and so is an empty pin second in the list.
  struct Case {
    // An empty want means the start succeeded. For realityPublicKey, a line break inside the key
    // is accepted because padding counts skip it, while a trailing '=' or a '+' or '/' is refused
    // at once. For realityShortID, 16 digits in capitals pass, while 18 digits, 3 digits or a
    // non-hex letter are refused.
    std::string pointer, value, want;  // want empty: started
  } cases[] = {
      {"/route/final", R"("direct")", ""},
      // Client fingerprints, compared exactly.
      {"/outbounds/0/tls/utls/fingerprint", R"("")", ""},
      {"/outbounds/0/tls/utls/fingerprint", "", ""},
      {"/outbounds/0/tls/utls/fingerprint", R"("Chrome")", tokyo + "unknown uTLS fingerprint \"Chrome\""},
      {"/outbounds/0/tls/utls/fingerprint", R"("chrome ")", tokyo + "unknown uTLS fingerprint \"chrome \""},
      {"/outbounds/2/tls/utls/fingerprint", R"("chrome_120")", kobe + "unknown uTLS fingerprint \"chrome_120\""},
      {"/outbounds/2/tls/utls/fingerprint", R"("randomised")", kobe + "unknown uTLS fingerprint \"randomised\""},
      // What a disabled part holds is not read.
      {"/outbounds/2/tls/utls", R"({"enabled": false, "fingerprint": "x"})", ""},
      {"/outbounds/0/tls/reality", R"({"enabled": false, "public_key": "pk", "short_id": "x"})", ""},
      {"/outbounds/1/tls", R"({"enabled": false, "certificate_public_key_sha256": ["Z3Vlc3M="]})", ""},
      {"/outbounds/0/tls", R"({"utls": {"enabled": true, "fingerprint": "x"}, "reality": {"enabled": true}})", ""},
      // Certificate pins: standard padded base64 of 32 bytes.
      {"/outbounds/1/tls/certificate_public_key_sha256/0", R"("X+zrZv/IbzjZUnhsbWlsecLbwjndTpG0ZynXOif7V+k")",
       osaka + "invalid certificate public key SHA-256 \"X+zrZv/IbzjZUnhsbWlsecLbwjndTpG0ZynXOif7V+k\""},
      {"/outbounds/1/tls/certificate_public_key_sha256/0", R"("X-zrZv_IbzjZUnhsbWlsecLbwjndTpG0ZynXOif7V-k=")",
       osaka + "invalid certificate public key SHA-256 \"X-zrZv_IbzjZUnhsbWlsecLbwjndTpG0ZynXOif7V-k=\""},
      {"/outbounds/1/tls/certificate_public_key_sha256/0", R"("X-zrZv_IbzjZUnhsbWlsecLbwjndTpG0ZynXOif7V-k")",
       osaka + "invalid certificate public key SHA-256 \"X-zrZv_IbzjZUnhsbWlsecLbwjndTpG0ZynXOif7V-k\""},
      {"/outbounds/1/tls/certificate_public_key_sha256/0", R"("X+zrZv/IbzjZUnhsbWlsecLbwjndTpG0ZynXOif7Vw==")",
       osaka + "invalid certificate public key SHA-256 \"X+zrZv/IbzjZUnhsbWlsecLbwjndTpG0ZynXOif7Vw==\""},
      {"/outbounds/1/tls/certificate_public_key_sha256/0", R"("X+zrZv/IbzjZUnhsbWlsecLbwjndTpG0ZynXOif7V+kB")",
       osaka + "invalid certificate public key SHA-256 \"X+zrZv/IbzjZUnhsbWlsecLbwjndTpG0ZynXOif7V+kB\""},
      {"/outbounds/1/tls/certificate_public_key_sha256/0",
       R"("5feceb66ffc86f38d952786c6d696c79c2dbc239dd4e91b46729d73a27fb57e9")",
       osaka + "invalid certificate public key SHA-256 "
               "\"5feceb66ffc86f38d952786c6d696c79c2dbc239dd4e91b46729d73a27fb57e9\""},
      {"/outbounds/1/tls/certificate_public_key_sha256", R"(["X+zrZv/IbzjZUnhsbWlsecLbwjndTpG0ZynXOif7V+k=", ""])",
       osaka + "invalid certificate public key SHA-256 \"\""},
      // REALITY public keys: 32 bytes of unpadded base64url; short ids: whole bytes in hex, at most 8.
      {"/outbounds/0/tls/reality/public_key", R"("X-zrZv_IbzjZUnhs\nbWlsecLbwjndTpG0ZynXOif7V-k")", ""},
      {"/outbounds/0/tls/reality/public_key", R"("X-zrZv_IbzjZUnhsbWlsecLbwjndTpG0ZynXOif7V-k=")",
       tokyo + "invalid REALITY public key \"X-zrZv_IbzjZUnhsbWlsecLbwjndTpG0ZynXOif7V-k=\""},
      {"/outbounds/0/tls/reality/public_key", R"("X+zrZv/IbzjZUnhsbWlsecLbwjndTpG0ZynXOif7V+k")",
       tokyo + "invalid REALITY public key \"X+zrZv/IbzjZUnhsbWlsecLbwjndTpG0ZynXOif7V+k\""},
      {"/outbounds/0/tls/reality/public_key", R"("X-zrZv_IbzjZUnhsbWlsecLbwjndTpG0ZynXOif7Vw")",
       tokyo + "invalid REALITY public key \"X-zrZv_IbzjZUnhsbWlsecLbwjndTpG0ZynXOif7Vw\""},
      {"/outbounds/0/tls/reality/public_key", R"("X-zrZv_IbzjZUnhsbWlsecLbwjndTpG0ZynXOif7V-kB")",
       tokyo + "invalid REALITY public key \"X-zrZv_IbzjZUnhsbWlsecLbwjndTpG0ZynXOif7V-kB\""},
      {"/outbounds/0/tls/reality/public_key", R"("pbkPBK")", tokyo + "invalid REALITY public key \"pbkPBK\""},
      {"/outbounds/0/tls/reality/public_key", "", tokyo + "invalid REALITY public key \"\""},
      {"/outbounds/0/tls/reality/short_id", "", ""},
      {"/outbounds/0/tls/reality/short_id", R"("0123456789ABCDEF")", ""},
      {"/outbounds/0/tls/reality/short_id", R"("0123456789abcdef01")",
       tokyo + "invalid REALITY short id \"0123456789abcdef01\""},
      {"/outbounds/0/tls/reality/short_id", R"("abc")", tokyo + "invalid REALITY short id \"abc\""},
      {"/outbounds/0/tls/reality/short_id", R"("0123abcg")", tokyo + "invalid REALITY short id \"0123abcg\""},
      // VLESS user ids.
      {"/outbounds/0/uuid", R"("ABD2A1A7-3862-4C12-8195-9AD217F6E5DF")", ""},
      {"/outbounds/0/uuid", R"("1-2-3-4-5")", tokyo + "invalid UUID \"1-2-3-4-5\""},
      {"/outbounds/0/uuid", R"("abd2a1a738624c1281959ad217f6e5df")",
       tokyo + "invalid UUID \"abd2a1a738624c1281959ad217f6e5df\""},
      {"/outbounds/0/uuid", R"("abd2a1a7-3862-4c12-8195-9ad217f6e5dg")",
       tokyo + "invalid UUID \"abd2a1a7-3862-4c12-8195-9ad217f6e5dg\""},
      {"/outbounds/0/uuid", R"("abd2a1a7_3862_4c12_8195_9ad217f6e5df")",
       tokyo + "invalid UUID \"abd2a1a7_3862_4c12_8195_9ad217f6e5df\""},
      {"/outbounds/0/uuid", R"("abd2a1a73-862-4c12-8195-9ad217f6e5df")",
       tokyo + "invalid UUID \"abd2a1a73-862-4c12-8195-9ad217f6e5df\""},
      {"/outbounds/0/uuid", R"("abd2a1a7-3862-4c12-8195-9ad217f6e5df0")",
       tokyo + "invalid UUID \"abd2a1a7-3862-4c12-8195-9ad217f6e5df0\""},
      {"/outbounds/0/uuid", "", tokyo + "invalid UUID \"\""},
      // DNS server addresses.
      {"/dns/servers/0/server", R"("2001:db8::1")", ""},
      {"/dns/servers/0/server", R"("dns.google")",
       "DNS server \"dns-remote\": invalid DNS server address \"dns.google\""},
      {"/dns/servers/1/server", R"("223.5.5.5:53")",
       "DNS server \"dns-local\": invalid DNS server address \"223.5.5.5:53\""},
      {"/dns/servers/1/server", R"("223.05.5.5")",
       "DNS server \"dns-local\": invalid DNS server address \"223.05.5.5\""},
      {"/dns/servers/1/server", "", "DNS server \"dns-local\": invalid DNS server address \"\""},
      // Obfuscation passwords.
      {"/outbounds/1/obfs/password", R"("")", osaka + "empty obfuscation password"},
      {"/outbounds/1/obfs/password", "", osaka + "empty obfuscation password"},
      // Port ranges, open-ended ones included.
      {"/outbounds/1/server_ports/1", R"("20000:")", ""},
      {"/outbounds/1/server_ports/1", R"("65535:")", ""},
      {"/outbounds/1/server_ports/1", R"("20000:65535")", ""},
      {"/outbounds/1/server_ports/1", R"("65536:")",
       "decode config: outbounds[1].server_ports[1]: invalid port range \"65536:\""},
      {"/outbounds/1/server_ports/1", R"("20000:65536")",
       "decode config: outbounds[1].server_ports[1]: invalid port range \"20000:65536\""},
      {"/outbounds/1/server_ports/1", R"("30000:20000")",
       "decode config: outbounds[1].server_ports[1]: invalid port range \"30000:20000\""},
      {"/outbounds/1/server_ports/1", R"(":30000")",
       "decode config: outbounds[1].server_ports[1]: invalid port range \":30000\""},
      {"/outbounds/1/server_ports/1", R"("20000")",
       "decode config: outbounds[1].server_ports[1]: invalid port range \"20000\""},
      {"/outbounds/1/server_ports/1", R"("20000-30000")",
       "decode config: outbounds[1].server_ports[1]: invalid port range \"20000-30000\""},
  };
  // For the UUID, capitals pass, while 32 digits without dashes, a dash moved by one place, 37
  // characters and underscores in place of dashes all fail isUUID.
  for (const Case& c : cases) {
    // Names the pointer and value, or "<removed>", so a failing case can be found in the table.
    SCOPED_TRACE(c.pointer + " = " + (c.value.empty() ? "<removed>" : c.value));
    // For DNS servers, the table accepts an IPv6 address and refuses a host name, an address with
    // a port, a leading zero in an octet and a removed address.
    EXPECT_EQ(start(patched(c.pointer, c.value)), c.want);
  }
}

// Every fingerprint name the engine knows, each on both outbounds that carry one.
TEST(EngineValuesTest, EveryFingerprintNameOfTheEngineStarts) {
  // The same names ValueFault accepts, without the empty one, which the first test covers.
  for (const char* name : {"chrome", "firefox", "edge", "safari", "360", "qq", "ios", "android", "random", "randomized",
                           "chrome_psk", "chrome_psk_shuffle", "chrome_padding_psk_shuffle", "chrome_pq",
                           "chrome_pq_psk"}) {
    SCOPED_TRACE(name);
    Value doc = Value::parse(goodDocument);
    // Both outbounds with utls enabled get the name, so a refusal on either owner would fail the
    // start.
    doc["outbounds"][0]["tls"]["utls"]["fingerprint"] = name;
    doc["outbounds"][2]["tls"]["utls"]["fingerprint"] = name;
    EXPECT_EQ(start(doc.dump()), "");
  }
}

}  // namespace
}  // namespace calvimere::engine
