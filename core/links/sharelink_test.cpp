/*
 * Table-driven tests for share-link parsing, percent-decoding, hop ranges, new IDs and the JSON
 * form of entries. Refusal cases assert both the error text and the InvalidLinkError detail, so a
 * change to check order or wording shows up here. Success cases clear the random ID and then
 * compare whole entries twice: once as JSON text, for a readable diff, and once with operator==.
 */
#include "core/links/sharelink.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace calvimere::core {
namespace {

using ::testing::MatchesRegex;

// Each link fails one check while every earlier check passes, so the table also fixes the order.
// The split comes before the scheme, then for VLESS come UUID, transport, security, pbk, and
// WebSocket with tls.
TEST(ParseLinkTest, RefusesWithTheFirstFailingCheck) {
  struct Case {
    std::string link;
    std::string want;
  };
  // The shortest id isVLESSID accepts: one digit per group.
  const std::string uuid = "1-2-3-4-5";
  // "abc" with type=kcp still reports the UUID, and an empty password with a bad obfs reports the
  // password, because each parser checks its own fields in order.
  const Case cases[] = {
      {"", "This is not a share link"},
      {"just some text", "This is not a share link"},
      {"://pw@h:443", "This is not a share link"},
      {"ss://YWVzOnB3@h.example:8388#x", "Unsupported link type \"ss\". Use vless://, hysteria2:// or anytls://"},
      {"SS://u@h:1", "Unsupported link type \"ss\". Use vless://, hysteria2:// or anytls://"},
      {"\xff\"://u@h:1", "Unsupported link type \"\\xff\\\"\". Use vless://, hysteria2:// or anytls://"},
      // The split is judged before the scheme.
      {"ss://h.example:8388", "Link is missing the user part before @"},
      {"hy2://h:443/p@x", "Link is missing the user part before @"},
      {"hy2://h:443?x=a@b", "Link is missing the user part before @"},
      {"hy2://h:443#a@b", "Link is missing the user part before @"},
      {"ss://u@h.example", "Link has an invalid server address or port"},
      {"hy2://pw@h", "Link has an invalid server address or port"},
      {"hy2://pw@:443", "Link has an invalid server address or port"},
      {"hy2://pw@h:", "Link has an invalid server address or port"},
      {"hy2://pw@h:0", "Link has an invalid server address or port"},
      {"hy2://pw@h:65536", "Link has an invalid server address or port"},
      {"hy2://pw@h:-443", "Link has an invalid server address or port"},
      {"hy2://pw@h:443abc", "Link has an invalid server address or port"},
      {"hy2://pw@h: 443", "Link has an invalid server address or port"},
      {"hy2://pw@h:99999999999999999999999999", "Link has an invalid server address or port"},
      {"hy2://pw@[2001:db8::1]", "Link has an invalid server address or port"},
      {"hy2://pw@[2001:db8::1]x:443", "Link has an invalid server address or port"},
      {"hy2://pw@[]:443", "Link has an invalid server address or port"},
      {"vless://abc@h:443?security=tls", "VLESS link has an invalid UUID"},
      {"vless://0123456789abcdef0123456789abcdef@h:443?security=tls", "VLESS link has an invalid UUID"},
      {"vless://123456789-1-1-1-1@h:443?security=tls", "VLESS link has an invalid UUID"},
      {"vless://1-2-3-4-1234567890123@h:443?security=tls", "VLESS link has an invalid UUID"},
      {"vless://g-2-3-4-5@h:443?security=tls", "VLESS link has an invalid UUID"},
      {"vless://1-2-3-4-5-@h:443?security=tls", "VLESS link has an invalid UUID"},
      {"vless://-1-2-3-4-5@h:443?security=tls", "VLESS link has an invalid UUID"},
      {"vless://1--3-4-5@h:443?security=tls", "VLESS link has an invalid UUID"},
      {"vless://@h:443?security=tls", "VLESS link has an invalid UUID"},
      {"vless://abc@h:443?type=kcp", "VLESS link has an invalid UUID"},
      {"vless://" + uuid + "@h:443?type=kcp&security=tls",
       "VLESS transport \"kcp\" is not supported yet. Use TCP or WebSocket"},
      {"vless://" + uuid + "@h:443?type=&security=tls",
       "VLESS transport \"\" is not supported yet. Use TCP or WebSocket"},
      {"vless://" + uuid + "@h:443?type=WS&security=tls",
       "VLESS transport \"WS\" is not supported yet. Use TCP or WebSocket"},
      {"vless://" + uuid + "@h:443", "VLESS without TLS or REALITY is not allowed"},
      {"vless://" + uuid + "@h:443?security=none", "VLESS without TLS or REALITY is not allowed"},
      {"vless://" + uuid + "@h:443?security=", "VLESS without TLS or REALITY is not allowed"},
      {"vless://" + uuid + "@h:443?security=TLS", "VLESS without TLS or REALITY is not allowed"},
      {"vless://" + uuid + "@h:443?security=reality", "REALITY link is missing the public key (pbk)"},
      {"vless://" + uuid + "@h:443?security=reality&pbk=", "REALITY link is missing the public key (pbk)"},
      {"vless://" + uuid + "@h:443?type=ws&security=reality&pbk=k", "VLESS over WebSocket needs security=tls"},
      {"vless://" + uuid + "@h:443?type=ws", "VLESS without TLS or REALITY is not allowed"},
      {"hy2://@h:443", "Hysteria2 link is missing the password"},
      {"hysteria2://@h:443?obfs=bad", "Hysteria2 link is missing the password"},
      {"hy2://pw@h:443?obfs=Salamander", "Hysteria2 obfs \"Salamander\" is not supported"},
      {"hy2://pw@h:443?obfs=a%22b%0A", "Hysteria2 obfs \"a\\\"b\\n\" is not supported"},
      {"anytls://@h:443", "AnyTLS link is missing the password"},
  };
  // ASSERT stops at the first link that parses, since the error checks below need a refusal.
  for (const auto& c : cases) {
    auto r = ParseLink(c.link, TierPaid, "");
    ASSERT_FALSE(r.ok()) << c.link;
    EXPECT_EQ(r.error().text(), c.want) << c.link;
    const auto* detail = r.error().As<InvalidLinkError>();
    ASSERT_NE(detail, nullptr) << c.link;
    EXPECT_EQ(detail->Error(), c.want) << c.link;
  }
}

// Only the fields every parse sets are filled, and ID stays empty to match the parsed entry once
// its ID is cleared.
ServerEntry entry(std::string_view protocol, std::string name, std::string host, std::int64_t port) {
  ServerEntry e;
  e.Name = std::move(name);
  e.Tier = std::string(TierPaid);
  e.Protocol = std::string(protocol);
  e.Host = std::move(host);
  e.Port = port;
  return e;
}

// Each case pins a defaulting rule. sni falls back to the host when absent, VLESS turns fp= into
// chrome but AnyTLS keeps it empty, and path= becomes "/". Non-ws links ignore path and host,
// obfs= drops obfs-password, and only insecure=1 counts.
TEST(ParseLinkTest, FillsTheEntryOfEachKind) {
  struct Case {
    std::string link;
    ServerEntry want;
  };
  std::vector<Case> cases;
  {
    ServerEntry e = entry(ProtocolVLESS, "h.example", "h.example", 443);
    e.UUID = "1-2-3-4-5";
    e.Security = "tls";
    e.SNI = "h.example";  // absent sni: the host
    e.Fingerprint = "chrome";
    // Surrounding whitespace is trimmed, the scheme is case-insensitive, "+0443" reads as port
    // 443, and encryption=none is ignored.
    cases.push_back({"  VLESS://1-2-3-4-5@h.example:+0443?security=tls&encryption=none\n", e});
  }
  {
    ServerEntry e = entry(ProtocolVLESS, "Tokyo TLS", "1.2.3.4", 443);
    e.UUID = "AAAAAAAA-bbbb-CCCC-dddd-eeeeeeeeeeee";
    e.Flow = "xtls-rprx-vision";
    e.Security = "reality";
    e.Fingerprint = "chrome";  // empty fp
    e.PublicKey = "P+K/=";
    e.ShortID = "ab";
    // Escapes in pbk decode to "/" and "=", while "+" stays literal.
    cases.push_back({"vless://AAAAAAAA-bbbb-CCCC-dddd-eeeeeeeeeeee@1.2.3.4:443?type=tcp&security=reality&pbk=P+K%2F%3D"
                     "&sid=ab&flow=xtls-rprx-vision&sni=&fp=&path=/x&host=y#Tokyo%20TLS",
                     e});
  }
  {
    ServerEntry e = entry(ProtocolVLESS, "n", "h", 443);
    e.UUID = "1-2-3-4-5";
    e.Flow = "f";
    e.Security = "tls";
    e.SNI = "s";
    e.Fingerprint = "firefox";
    e.Transport = "ws";
    e.Path = "/";
    e.HostHeader = "cdn.example";
    // The path after the port is dropped; the WebSocket path comes only from the query.
    cases.push_back({"vless://1-2-3-4-5@h:443/ignored/path?type=ws&security=tls&path=&host=cdn.example&flow=f&sni=s"
                     "&fp=firefox#n",
                     e});
  }
  {
    ServerEntry e = entry(ProtocolVLESS, "h", "h", 443);
    e.UUID = "1-2-3-4-5";
    e.Security = "tls";
    e.SNI = "h";
    e.Fingerprint = "chrome";
    e.Transport = "ws";
    e.Path = "/a b?";
    cases.push_back({"vless://1-2-3-4-5@h:443?type=ws&security=tls&path=%2Fa%20b%3F", e});
  }
  {
    ServerEntry e = entry(ProtocolVLESS, "h", "h", 443);
    e.UUID = "1-2-3-4-5";
    e.Security = "tls";
    e.SNI = "h";
    e.Fingerprint = "chrome";
    cases.push_back({"vless://1-2-3-4-5@h:443?type=raw&security=tls", e});
  }
  {
    ServerEntry e = entry(ProtocolHysteria2, "2001:db8::1", "2001:db8::1", 443);
    e.Password = "p@ss";
    e.SNI = "a";
    e.PinSHA256 = "abc=";
    e.Insecure = true;
    e.HopPorts = "1000-2000";
    e.ObfsPassword = "op";
    // mport is percent-decoded, trimmed and stripped of leading zeros before it is kept.
    cases.push_back({"hy2://p%40ss@[2001:db8::1]:443?sni=a&pk=abc%3D&insecure=1&mport=%2001000-02000%20"
                     "&obfs=salamander&obfs-password=op",
                     e});
  }
  {
    ServerEntry e = entry(ProtocolHysteria2, "2001:db8::1", "2001:db8::1", 443);
    e.Password = "a@b";
    // The last "@" splits, so the password keeps its "@", and the unbracketed IPv6 host splits at
    // its last ":". insecure=true is not "1", so Insecure stays false.
    cases.push_back({"HYSTERIA2://a@b@2001:db8::1:443?obfs=salamander&insecure=true", e});
  }
  {
    ServerEntry e = entry(ProtocolHysteria2, "%zz%4+", "h", 1);
    e.Password = "pw";
    e.SNI = "later";
    // The repeated sni keeps its last value, and "&&" and a key without "=" are skipped. A
    // single-number mport is dropped, obfs= ignores obfs-password, and the malformed fragment
    // escapes stay literal.
    cases.push_back({"hy2://pw@h:1?sni=first&&novalue&sni=later&obfs=&obfs-password=x&insecure=yes&mport=443#%zz%4+",
                     e});
  }
  {
    ServerEntry e = entry(ProtocolAnyTLS, "  ", "h", 8443);
    e.Password = "pw";
    e.Fingerprint = "";  // empty fp stays empty here
    // The fragment decodes to two spaces and is kept, untrimmed, as the name; pk= gives an empty
    // pin.
    cases.push_back({"anytls://pw@h:8443?fp=&insecure=1&pk=#%20%20", e});
    cases.back().want.Insecure = true;
  }
  {
    ServerEntry e = entry(ProtocolAnyTLS, "h", "h", 8443);
    e.Password = "pw";
    e.SNI = "s";
    e.Fingerprint = "chrome";
    e.PinSHA256 = "pin";
    cases.push_back({"anytls://pw@h:8443?sni=s&pk=pin", e});
  }
  for (const auto& c : cases) {
    auto r = ParseLink(c.link, TierPaid, "");
    ASSERT_TRUE(r.ok()) << c.link << ": " << r.error().text();
    // The pattern checks the version digit and variant bits before the ID is cleared for
    // comparison.
    EXPECT_THAT(r->ID, MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
    ServerEntry got = *r;
    got.ID.clear();
    EXPECT_EQ(base::json::Write(ServerEntryToJSON(got)), base::json::Write(ServerEntryToJSON(c.want))) << c.link;
    EXPECT_EQ(got, c.want) << c.link;
  }
}

// The name argument is trimmed and wins; when it trims to nothing the fragment is used, and the
// tier is copied as given.
TEST(ParseLinkTest, NameArgumentWinsAndTierIsTaken) {
  const std::string link = "hy2://pw@h:443#Fragment";
  struct Case {
    std::string name;
    std::string want;
  };
  const Case cases[] = {{"  Given \t", "Given"}, {"", "Fragment"}, {" \xe3\x80\x80 ", "Fragment"}};
  for (const auto& c : cases) {
    auto r = ParseLink(link, TierFree, c.name);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->Name, c.want);
    EXPECT_EQ(r->Tier, "FREE");
  }
}

// Equality apart from ID shows that parsing has no other randomness or state carried between
// calls.
TEST(ParseLinkTest, SameLinkTwiceDiffersOnlyInID) {
  const std::string link = "vless://1-2-3-4-5@h:443?security=tls#x";
  auto a = ParseLink(link, TierPaid, "");
  auto b = ParseLink(link, TierPaid, "");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a->ID, b->ID);
  ServerEntry x = *a, y = *b;
  x.ID.clear();
  y.ID.clear();
  EXPECT_EQ(x, y);
}

// The bare entry shows the six always-written keys, and the OpenVPN entry keeps an all-empty
// remote because remotes are written whole.
TEST(ServerEntryJSONTest, WritesDeclaredOrderAndLeavesOutEmptyValues) {
  ServerEntry bare;
  ServerEntry hy;
  hy.ID = "0f8b5a52-5bd1-4f4e-9d44-0c0fd0e2a9f1";
  hy.Name = "Tokyo";
  hy.Tier = "PAID";
  hy.Protocol = "HYSTERIA2";
  hy.Host = "2001:db8::1";
  hy.Port = 443;
  hy.Password = "pw";
  hy.Insecure = true;
  hy.HopPorts = "20000-30000";
  ServerEntry ovpn;
  ovpn.ID = "i";
  ovpn.Name = "Japan";
  ovpn.Tier = "FREE";
  ovpn.Protocol = "OPENVPN";
  ovpn.Host = "198.51.100.4";
  ovpn.Port = 1194;
  ovpn.Source = "vpngate";
  ovpn.CountryCode = "JP";
  ovpn.PingMs = 42;
  ovpn.Password = "vpn";
  ovpn.Remotes = {{"198.51.100.4", 1194, "udp"}, {"", 0, ""}};
  ovpn.CACertificate = "-----BEGIN CERTIFICATE-----\nA\n-----END CERTIFICATE-----";
  ovpn.ClientCertificate = "c";
  ovpn.ClientKey = "k";
  ovpn.Cipher = "AES-128-CBC";
  ovpn.Auth = "SHA1";
  ovpn.Username = "vpn";
  struct Case {
    ServerEntry e;
    std::string want;
  };
  const Case cases[] = {
      {bare, R"({"id":"","name":"","tier":"","protocol":"","host":"","port":0})"},
      {hy, R"({"id":"0f8b5a52-5bd1-4f4e-9d44-0c0fd0e2a9f1","name":"Tokyo","tier":"PAID","protocol":"HYSTERIA2",)"
           R"("host":"2001:db8::1","port":443,"password":"pw","insecure":true,"hopPorts":"20000-30000"})"},
      {ovpn, R"({"id":"i","name":"Japan","tier":"FREE","protocol":"OPENVPN","host":"198.51.100.4","port":1194,)"
             R"("source":"vpngate","countryCode":"JP","pingMs":42,"password":"vpn","remotes":[{"host":"198.51.100.4",)"
             R"("port":1194,"network":"udp"},{"host":"","port":0,"network":""}],)"
             R"("caCertificate":"-----BEGIN CERTIFICATE-----\nA\n-----END CERTIFICATE-----","clientCertificate":"c",)"
             R"("clientKey":"k","cipher":"AES-128-CBC","auth":"SHA1","username":"vpn"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::json::Write(ServerEntryToJSON(c.e)), c.want);
    EXPECT_EQ(ServerEntryFromJSON(ServerEntryToJSON(c.e)), c.e);
  }
  // type=ws with security=reality is refused, so only a tls WebSocket link can carry those fields
  // through the round trip.
  auto link = ParseLink("vless://1-2-3-4-5@h:443?type=ws&security=reality&pbk=k", TierPaid, "");
  ASSERT_FALSE(link.ok());
  // Every field of a parsed link survives the round trip.
  auto parsed = ParseLink("vless://1-2-3-4-5@h:443?type=ws&security=tls&flow=f&sni=s&fp=ios&path=/p&host=x#N", TierPaid,
                          "");
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(ServerEntryFromJSON(ServerEntryToJSON(*parsed)), *parsed);
}

// A number given as text, a fraction for an integer, text for a bool and null are each left at
// their default while neighbouring fields still load. Unknown keys are ignored.
TEST(ServerEntryJSONTest, ReadingLeavesMistypedFieldsEmpty) {
  auto v = base::json::Parse(R"({"id":"a","name":5,"host":"h","port":"443","pingMs":1.5,"insecure":"yes",)"
                             R"("uuid":null,"sni":"s","remotes":[1,{"host":"r","port":"x","network":"tcp"}],)"
                             R"("unknown":true})");
  ASSERT_TRUE(v.ok());
  ServerEntry want;
  want.ID = "a";
  want.Host = "h";
  want.SNI = "s";
  want.Remotes = {{"r", 0, "tcp"}};
  EXPECT_EQ(ServerEntryFromJSON(*v), want);
  EXPECT_EQ(ServerEntryFromJSON(base::json::Value::array()), ServerEntry{});
  // remotes given as an object instead of an array yields no remotes.
  auto mistypedRemotes = base::json::Parse(R"({"remotes":{"host":"r"}})");
  ASSERT_TRUE(mistypedRemotes.ok());
  EXPECT_TRUE(ServerEntryFromJSON(*mistypedRemotes).Remotes.empty());
}

// "%4" at the end and non-hex digits stay literal, and decoded bytes can include 0xff and NUL, so
// the output is raw bytes.
TEST(PercentDecodeTest, DecodesOnlyWellFormedEscapes) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", ""},
      {"%41%4a%4A", "AJJ"},
      {"%zz", "%zz"},
      {"%", "%"},
      {"a%4", "a%4"},
      {"%%41", "%A"},
      {"a+b", "a+b"},
      {"%2B%20", "+ "},
      {"%ff%00x", std::string("\xff\0x", 3)},
      {"%G1%1G", "%G1%1G"},
  };
  for (const auto& c : cases) EXPECT_EQ(percentDecode(c.in), c.want) << c.in;
}

// Both ends must be ordered, distinct, within 1..65535 and at most five plain ASCII digits each;
// spaces around the dash or a leading "+" refuse the range.
TEST(HopRangeTest, NormalisesValidRangesOnly) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"20000-30000", "20000-30000"},
      {" 01000-02000 ", "1000-2000"},
      {"\t1-65535\n", "1-65535"},
      {"30000-20000", ""},
      {"0-100", ""},
      {"1-65536", ""},
      {"443", ""},
      {"443-443", ""},
      {"1000-2000,3000-4000", ""},
      {"", ""},
      {"-", ""},
      {"1-", ""},
      {"000001-2", ""},
      {"+1-2", ""},
      {"1 - 2", ""},
      {"\xd9\xa1-\xd9\xa2", ""},  // Arabic-Indic digits are not \d
  };
  for (const auto& c : cases) EXPECT_EQ(hopRange(c.in), c.want) << c.in;
}

// Two different calls is a sanity check on the random source, not a proof of uniqueness.
TEST(NewIDTest, IsAFreshVersion4UUID) {
  std::string a = newID(), b = newID();
  EXPECT_THAT(a, MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace calvimere::core
