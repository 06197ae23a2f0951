/*
 * Table-driven tests for the access-code, credential and location helpers declared in
 * core/links/servers.h. The known-answer strings fix each derivation to exact outputs, so changing
 * a derivation breaks them. The remaining tests check the shape of the values (length, UUID
 * version and variant bits), that only the protocol's own credential is replaced, and that
 * grouping keeps link order, compares names case-sensitively and skips refused links.
 */
#include "core/links/servers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace calvimere::core {
namespace {

// Spaces, tabs, newlines, carriage returns and hyphens are dropped and letters upper-cased, and
// the result must be exactly 12 characters of the alphabet. So I, L, O, 0 and 1, 11 or 13
// characters, a vertical tab, a no-break space and stray bytes all give "".
TEST(ParseAccessCodeTest, NormalisesOrRefuses) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"ABCDEFGHJKMN", "ABCDEFGHJKMN"},
      {"abcd-efgh-jkmn", "ABCDEFGHJKMN"},
      {" ab\tcd\nef\rgh -jk-mn ", "ABCDEFGHJKMN"},
      {"----23456789PQRS----", "23456789PQRS"},
      {"\xc5\xbf" "BCDEFGHJKMN", "SBCDEFGHJKMN"},  // long s upper-cases to S
      {"ABCDEFGHJKMI", ""},
      {"ABCDEFGHJKML", ""},
      {"ABCDEFGHJKMO", ""},
      {"ABCDEFGHJKM0", ""},
      {"ABCDEFGHJKM1", ""},
      {"ABCDEFGHJKM", ""},
      {"ABCDEFGHJKMNP", ""},
      {"ABCDEF\xc2\xa0GHJKMN", ""},  // no-break space is not removed
      {"ABCDEF\vGHJKMN", ""},
      {"ABCDEF\xe3\x80\x80GHJKMN", ""},
      {"ABCDEFGHJKM\xff", ""},
      {"", ""},
      {"------------", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseAccessCode(c.in), c.want) << c.in;
}

// Exact outputs; an empty code or pin still yields a full-length value rather than an error.
TEST(DerivationTest, KnownAnswers) {
  EXPECT_EQ(VLESSUUID("ABCDEFGHJKMN"), "abd2a1a7-3862-4c12-8195-9ad217f6e5df");
  EXPECT_EQ(VLESSUUID(""), "905fcf44-374e-4a91-99d2-e74f810a7cd1");
  EXPECT_EQ(Hysteria2Password("ABCDEFGHJKMN"), "6fb8a936b38eb7fffb58440696cc2c92");
  EXPECT_EQ(Hysteria2Password(""), "2a7c97494ce6eac1ba6270d78007c7a5");
  // The pin's text is hashed, so its padding counts.
  EXPECT_EQ(DerivedAPIPath("abc="), "/d18524761befaf49");
  EXPECT_EQ(DerivedAPIPath("abc"), "/bf5a9b185c826de0");
  EXPECT_EQ(DerivedAPIPath(""), "/be706e11e2c73848");
}

// Whatever the input bytes, including non-UTF-8 ones, index 14 holds the version digit 4 and index
// 19 one of 8, 9, a or b.
TEST(DerivationTest, VLESSUUIDCarriesVersionAndVariant) {
  for (std::string code : {"ABCDEFGHJKMN", "23456789ABCD", "ZZZZZZZZZZZZ", "", "\xff\xfe"}) {
    std::string id = VLESSUUID(code);
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '4') << code;
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << code;
  }
}

// Both link credentials are filled, so a test can see which one WithCode replaced and which it
// kept.
ServerEntry sample(std::string_view protocol) {
  ServerEntry e;
  e.ID = "id";
  e.Name = "n";
  e.Protocol = std::string(protocol);
  e.Host = "h";
  e.Port = 443;
  e.UUID = "link-uuid";
  e.Password = "link-password";
  return e;
}

// Protocols are compared exactly, so lower-case "vless" counts as unknown and keeps both
// credentials, as OpenVPN does; the input entry must come back unchanged.
TEST(WithCodeTest, ReplacesOnlyTheProtocolsCredential) {
  const std::string code = "ABCDEFGHJKMN";
  struct Case {
    std::string_view protocol;
    std::string wantUUID, wantPassword;
  };
  const Case cases[] = {
      {ProtocolVLESS, VLESSUUID(code), "link-password"},
      {ProtocolHysteria2, "link-uuid", Hysteria2Password(code)},
      {ProtocolAnyTLS, "link-uuid", Hysteria2Password(code)},
      {ProtocolOpenVPN, "link-uuid", "link-password"},
      {"vless", "link-uuid", "link-password"},
  };
  for (const auto& c : cases) {
    ServerEntry in = sample(c.protocol);
    ServerEntry want = in;
    want.UUID = c.wantUUID;
    want.Password = c.wantPassword;
    EXPECT_EQ(WithCode(in, code), want) << c.protocol;
    EXPECT_EQ(in, sample(c.protocol));
  }
}

// Two calls on the same input compare equal, so entry IDs are carried over rather than
// regenerated, and a location with no entries is still copied.
TEST(ForCodeTest, CopiesLocationsAndLeavesTheInputAlone) {
  EXPECT_TRUE(ForCode({}, "ABCDEFGHJKMN").empty());
  std::vector<OwnServer> in = {{"own:A", "A", {sample(ProtocolVLESS), sample(ProtocolHysteria2)}},
                               {"own:B", "B", {}}};
  const auto before = in;
  auto a = ForCode(in, "ABCDEFGHJKMN");
  auto b = ForCode(in, "ABCDEFGHJKMN");
  EXPECT_EQ(in, before);
  EXPECT_EQ(a, b);
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0].ID, "own:A");
  EXPECT_EQ(a[1].Name, "B");
  ASSERT_EQ(a[0].Entries.size(), 2u);
  EXPECT_EQ(a[0].Entries[0].UUID, VLESSUUID("ABCDEFGHJKMN"));
  EXPECT_EQ(a[0].Entries[1].Password, Hysteria2Password("ABCDEFGHJKMN"));
}

// The name is trimmed before stripping, so " UDP" becomes "UDP" rather than "". A bare "UDP" or
// "TokyoUDP" stays as it is because the word needs a leading space. "Tokyo UDP TLS" keeps UDP
// because UDP is checked first, while TLS still ends the name.
TEST(LocationNameTest, StripsOneOfEachTransportWord) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"Tokyo UDP", "Tokyo"},     {"Tokyo TLS UDP", "Tokyo"}, {"Tokyo CDN UDP", "Tokyo"},
      {"Tokyo UDP TLS", "Tokyo UDP"}, {"Tokyo  UDP", "Tokyo"}, {"Tokyo udp", "Tokyo udp"},
      {"UDP", "UDP"},             {" UDP", "UDP"},            {"\tTokyo UDP \xe3\x80\x80", "Tokyo"},
      {"Tokyo UDP UDP", "Tokyo UDP"}, {"", ""},               {"TokyoUDP", "TokyoUDP"},
  };
  for (const auto& c : cases) EXPECT_EQ(LocationName(c.in), c.want) << c.in;
}

// Flattens locations to "ID=name,name," strings so a whole grouping compares in one EXPECT.
std::vector<std::string> names(const std::vector<OwnServer>& locations) {
  std::vector<std::string> out;
  for (const auto& o : locations) {
    std::string s = o.ID + "=";
    for (const auto& e : o.Entries) s += e.Name + ",";
    out.push_back(s);
  }
  return out;
}

// Names group case-sensitively, and without a fragment the host becomes the name. A name that
// trims to nothing takes its location from the host (own:b). A refused link (missing password) is
// skipped without splitting X from X TLS.
TEST(GroupLinksTest, GroupsByLocationInOrderOfFirstLink) {
  struct Case {
    std::vector<std::string> links;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {{}, {}},
      {{"not a link", "ss://u@h:1"}, {}},
      {{"hy2://pw@a:443#Tokyo", "hy2://pw@b:443#Tokyo%20UDP"}, {"own:Tokyo=Tokyo,Tokyo UDP,"}},
      {{"hy2://pw@a:443#Tokyo", "hy2://pw@b:443#tokyo"}, {"own:Tokyo=Tokyo,", "own:tokyo=tokyo,"}},
      {{"hy2://pw@a.example:443", "hy2://pw@b:443#%20%20", "hy2://pw@c:443#UDP"},
       {"own:a.example=a.example,", "own:b=  ,", "own:UDP=UDP,"}},
      {{"hy2://pw@a:443#X", "hy2://@broken:443#X", "anytls://pw@c:443#Y", "hy2://pw@d:443#X%20TLS"},
       {"own:X=X,X TLS,", "own:Y=Y,"}},
  };
  for (const auto& c : cases) EXPECT_EQ(names(GroupLinks(c.links)), c.want);
  auto groups = GroupLinks({"hy2://pw@a:443#Tokyo", "hy2://pw@b:443#Tokyo%20UDP"});
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].Name, "Tokyo");
  EXPECT_EQ(groups[0].Entries[0].Host, "a");
  EXPECT_EQ(groups[0].Entries[1].Host, "b");
  EXPECT_EQ(groups[0].Entries[1].Tier, "PAID");
}

// The entry's own port never reaches the endpoint: 8443 is fixed whatever Port holds, and an IPv6
// host gets brackets.
TEST(EndpointForTest, UsesPort8443AndThePinPath) {
  struct Case {
    std::string host;
    std::int64_t port;
    std::string pin, want;
  };
  const Case cases[] = {
      {"h.example", 443, "abc=", "https://h.example:8443/d18524761befaf49"},
      {"2001:db8::1", 8443, "abc", "https://[2001:db8::1]:8443/bf5a9b185c826de0"},
      {"1.2.3.4", 1, "", "https://1.2.3.4:8443/be706e11e2c73848"},
  };
  for (const auto& c : cases) {
    ServerEntry e = sample(ProtocolHysteria2);
    e.Host = c.host;
    e.Port = c.port;
    e.PinSHA256 = c.pin;
    EXPECT_EQ(endpointFor(e), c.want);
  }
  EXPECT_EQ(hostForURL("::1"), "[::1]");
  EXPECT_EQ(hostForURL("h"), "h");
}

}  // namespace
}  // namespace calvimere::core
