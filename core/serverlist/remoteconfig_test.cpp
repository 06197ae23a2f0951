/*
 * Tests the remote-settings checks with tables of input and expected output, where "" means
 * refused. The tables cover webURL, httpsURL, ipAddress and supportAddress, then the record
 * operations WithDefaults, cleanAppConfig and readAppConfig. Several expectations compare against
 * defaultAppConfig and the build settings rather than fixed strings, so they follow the configured
 * defaults.
 */
#include "core/serverlist/remoteconfig.h"

#include <gtest/gtest.h>

#include "calvimere/build_settings.h"

namespace calvimere::core {
namespace {

// An input and the exact text the checker must return; "" marks a refusal.
struct Case {
  std::string in;
  std::string want;
};

TEST(WebURLTest, AcceptsTrimmedHTTPAddressesAsWritten) {
  // Accepted addresses come back trimmed, including Unicode blanks such as U+3000 and NBSP, but
  // otherwise as written: upper-case scheme, dot segments and percent escapes stay. Refusals cover
  // user information even when empty, a missing host, other schemes, characters outside RFC 3986
  // including raw non-ASCII and NUL, and bad ports or brackets.
  const Case cases[] = {
      {"https://example.com", "https://example.com"},
      {"  https://example.com/a?b=c#d \t", "https://example.com/a?b=c#d"},
      {"\xe3\x80\x80https://example.com\xc2\xa0", "https://example.com"},  // Unicode white space
      {"http://example.com", "http://example.com"},
      {"HTTPS://Example.COM/x", "HTTPS://Example.COM/x"},  // not re-formatted
      {"https://example.com/a/../b//c", "https://example.com/a/../b//c"},
      {"https://example.com/%41%2f", "https://example.com/%41%2f"},
      {"http://127.0.0.1:8080/generate_204", "http://127.0.0.1:8080/generate_204"},
      {"https://[2001:db8::1]:8443/x", "https://[2001:db8::1]:8443/x"},
      {"https://example.com/p?q=a:b@c/d?e", "https://example.com/p?q=a:b@c/d?e"},
      // user information in any form
      {"https://user@example.com", ""},
      {"https://user:pw@example.com", ""},
      {"https://:pw@example.com", ""},
      {"https://@example.com", ""},
      // no host
      {"https://", ""},
      {"https:///path", ""},
      {"https://:443/", ""},
      {"https:example.com", ""},
      {"https:/example.com", ""},
      // other schemes, no scheme
      {"ftp://example.com", ""},
      {"javascript://example.com/%0aalert(1)", ""},
      {"example.com", ""},
      {"//example.com", ""},
      {"", ""},
      {" \t ", ""},
      // not RFC 3986
      {"https://exa mple.com", ""},
      {"https://example.com/a b", ""},
      {"https://example.com/a\nb", ""},
      {"https://example.com/%zz", ""},
      {"https://example.com/%4", ""},
      {"https://example.com/a\"b", ""},
      {"https://example.com/a<b>", ""},
      {"https://example.com/\\x", ""},
      {"https://example.com/#a#b", ""},
      {"https://example.com/caf\xc3\xa9", ""},
      {"https://ex\xff" "ample.com", ""},
      {std::string("https://example.com/\0x", 22), ""},
      {"https://example.com:abc", ""},
      {"https://example.com:99999", ""},
      {"https://[2001:db8::1", ""},
      {"https://[2001:db8::1]x", ""},
      {"https://[zz]/", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(webURL(c.in), c.want) << c.in;
}

TEST(WebURLTest, HTTPSOnlyWithLowerCaseScheme) {
  const Case cases[] = {
      {" https://example.com/buy ", "https://example.com/buy"},
      {"http://example.com", ""},
      {"HTTPS://example.com", ""},
      {"Https://example.com", ""},
      {"https://user@example.com", ""},
      {"https://", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(httpsURL(c.in), c.want) << c.in;
}

TEST(IPAddressTest, CanonicalOrRefused) {
  // Output is the canonical text: lower case, the first longest zero run compressed, an embedded
  // IPv4 tail rewritten in hex. Leading zeros in IPv4 parts, zones, IPv4-mapped forms, names and
  // bracketed forms are refused.
  const Case cases[] = {
      {"8.8.8.8", "8.8.8.8"},
      {" 223.5.5.5\n", "223.5.5.5"},
      {"0.0.0.0", "0.0.0.0"},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"2001:0db8:0000:0000:0001:0000:0000:0001", "2001:db8::1:0:0:1"},  // the first of two equal runs
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},                  // a single zero group stays
      {"0:0:0:0:0:0:0:0", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"::102:304", "::102:304"},
      {"::1.2.3.4", "::102:304"},
      {"64:ff9b::192.0.2.33", "64:ff9b::c000:221"},
      {"::ffff:1.2.3.4", ""},  // IPv4-mapped
      {"::FFFF:102:304", ""},
      {"fe80::1%eth0", ""},  // zone
      {"fe80::1%", ""},
      {"08.8.8.8", ""},
      {"8.8.8.08", ""},
      {"8.8.8", ""},
      {"8.8.8.8.8", ""},
      {"256.1.1.1", ""},
      {"8.8.8.8%eth0", ""},
      {"dns.example.com", ""},
      {"1:2:3:4:5:6:7:8:9", ""},
      {"1::2::3", ""},
      {"12345::", ""},
      {"[::1]", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ipAddress(c.in), c.want) << c.in;
}

TEST(SupportAddressTest, OneMailboxWithoutDisplayName) {
  // One mailbox, bare or in angle brackets. Comments and folding blanks around words, "@" and dots
  // are removed; quoted strings keep their inner blank once the line break is unfolded. Display
  // names, lists, trailing text, bad UTF-8, unclosed comments and "?", "&" or "/" in the address
  // are refused.
  const Case cases[] = {
      {"support@example.com", "support@example.com"},
      {" <support@example.com> ", "support@example.com"},
      {"<support@example.com>", "support@example.com"},
      {"first.last+tag@sub.example.com", "first.last+tag@sub.example.com"},
      {"\"a b\"@example.com", "\"a b\"@example.com"},
      {"a@[192.0.2.1]", "a@[192.0.2.1]"},
      {"\xc3\xbcser@ex\xc3\xa4mple.com", "\xc3\xbcser@ex\xc3\xa4mple.com"},
      {"Support <support@example.com>", ""},
      {"\"Support\" <support@example.com>", ""},
      {"a@example.com, b@example.com", ""},
      {"a@example.com b", ""},
      // Folding white space and comments around the brackets, the "@" and the dots are left out.
      {"< help@example.com >", "help@example.com"},
      {"help @ example.com", "help@example.com"},
      {"a\t@b.c", "a@b.c"},
      {"help(desk)@example.com", "help@example.com"},
      {"a@example.com (Support)", "a@example.com"},
      {"(Support) <help@example.com> (desk)", "help@example.com"},
      {"help@(the desk)example . com", "help@example.com"},
      {"first . last@example.com", "first.last@example.com"},
      {"\"a b\" . c@example.com", "\"a b\".c@example.com"},
      {"help@example.com (desk (nested \\) paren))", "help@example.com"},
      {"help(what/is?this&that)@example.com", "help@example.com"},
      {"help@example.com\r\n (folded)", "help@example.com"},
      {"\"a\r\n b\"@example.com", "\"a b\"@example.com"},
      {"a@[ 192.0.2.1 ]", "a@[192.0.2.1]"},
      {"help@example.com\r\nx", ""},
      {"help(desk@example.com", ""},
      {"help(desk))@example.com", ""},
      {"help(\xff)@example.com", ""},
      {"(Support) Help <help@example.com>", ""},
      {"<(desk)>", ""},
      {"a@example.com?subject=x", ""},
      {"a&b@example.com", ""},
      {"a/b@example.com", ""},
      {"<a@example.com", ""},
      {"a@example.com>", ""},
      {"<>", ""},
      {"@example.com", ""},
      {"a@", ""},
      {"a", ""},
      {"a..b@example.com", ""},
      {".a@example.com", ""},
      {"a@b@example.com", ""},
      {"a@example..com", ""},
      {"a b@example.com", ""},
      {"a@example.com\xff", ""},
      {"\"a@example.com", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(supportAddress(c.in), c.want) << c.in;
}

TEST(AppConfigTest, EmptyTakesEveryDefault) {
  // Filling an empty record must give exactly the built-in record.
  const AppConfig d = AppConfig{}.WithDefaults();
  EXPECT_EQ(d, defaultAppConfig());
  EXPECT_EQ(d.Website, build::defaultWebsite);
  EXPECT_EQ(d.Privacy, std::string(build::defaultWebsite) + "/privacy");
  EXPECT_EQ(d.Devices, std::string(build::defaultWebsite) + "/devices");
  EXPECT_EQ(d.Checkout, std::string(build::defaultWebsite) + "/buy");
  // These DNS values are fixed by the build settings the test is compiled with.
  EXPECT_EQ(d.DNSRemote, "8.8.8.8");
  EXPECT_EQ(d.DNSLocal, "223.5.5.5");
  EXPECT_TRUE(d.TestURL.ends_with("/generate_204"));
  EXPECT_TRUE(d.VPNGateAPI.ends_with("/api/iphone/"));
  ASSERT_TRUE(d.RuleSets);
  ASSERT_EQ(d.RuleSets->size(), 5u);
  // Each default rule-set address passes httpsURL unchanged, so defaults survive cleaning.
  for (const auto& name : ruleSetNames()) EXPECT_EQ(httpsURL(d.RuleSets->at(name)), d.RuleSets->at(name)) << name;
  EXPECT_FALSE(d.Mirrors);
  EXPECT_TRUE(d.ShopOn());
  EXPECT_TRUE(d.VPNGateOn());
  // Every built-in value passes its own cleaning.
  EXPECT_EQ(cleanAppConfig(d), d);
}

TEST(AppConfigTest, WithDefaultsKeepsGivenValuesAndLeavesTheRecord) {
  AppConfig c;
  // WithDefaults does not check values, so an invalid website is kept.
  c.Website = "not checked here";
  // Traced: "geoip-cn" is kept, empty "geosite-gfw" takes its default, and "other" is dropped
  // because it is not a built-in name.
  c.RuleSets = std::map<std::string, std::string>{
      {"geoip-cn", "https://mirror.example/cn.srs"}, {"geosite-gfw", ""}, {"other", "https://x.example/o.srs"}};
  c.Mirrors = std::vector<std::string>{"https://m.example/s.json"};
  c.Shop = false;
  const AppConfig before = c;
  const AppConfig d = c.WithDefaults();
  // WithDefaults is const and returns a copy; the source record must compare equal to its earlier
  // snapshot.
  EXPECT_EQ(c, before);
  EXPECT_EQ(d.Website, "not checked here");
  EXPECT_EQ(d.Privacy, defaultAppConfig().Privacy);
  ASSERT_EQ(d.RuleSets->size(), 5u);
  EXPECT_EQ(d.RuleSets->at("geoip-cn"), "https://mirror.example/cn.srs");
  EXPECT_EQ(d.RuleSets->at("geosite-gfw"), defaultAppConfig().RuleSets->at("geosite-gfw"));
  EXPECT_EQ(d.RuleSets->count("other"), 0u);
  EXPECT_EQ(d.Mirrors, c.Mirrors);
  EXPECT_FALSE(d.ShopOn());
  EXPECT_TRUE(d.VPNGateOn());
}

TEST(AppConfigTest, CleaningDropsMalformedValues) {
  AppConfig in;
  in.Website = " https://www.example.com ";
  in.Privacy = "http://www.example.com/privacy";
  in.Devices = "HTTPS://www.example.com/devices";
  in.Checkout = "https://user@www.example.com/buy";
  in.VPNGateAPI = "https:///api/iphone/";
  in.TestURL = "HTTP://check.example/generate_204";
  in.DNSRemote = "2001:DB8:0:0:0:0:0:1";
  in.DNSLocal = "::ffff:1.2.3.4";
  in.SupportEmail = " <help@example.com> ";
  in.Shop = false;
  // Only "geoip-cn" survives: trimmed and https. "geoip-google" is http and "unknown" is not a
  // built-in name.
  in.RuleSets = std::map<std::string, std::string>{{"geoip-cn", " https://r.example/cn.srs "},
                                                   {"geoip-google", "http://r.example/g.srs"},
                                                   {"unknown", "https://r.example/u.srs"}};
  const AppConfig out = cleanAppConfig(in);
  EXPECT_EQ(out.Website, "https://www.example.com");
  EXPECT_EQ(out.Privacy, "");
  EXPECT_EQ(out.Devices, "");
  EXPECT_EQ(out.Checkout, "");
  EXPECT_EQ(out.VPNGateAPI, "");
  EXPECT_EQ(out.TestURL, "HTTP://check.example/generate_204");
  EXPECT_EQ(out.DNSRemote, "2001:db8::1");
  EXPECT_EQ(out.DNSLocal, "");
  EXPECT_EQ(out.SupportEmail, "help@example.com");
  EXPECT_EQ(out.Shop, std::optional<bool>(false));
  // A switch that was never set stays absent after cleaning.
  EXPECT_FALSE(out.VPNGate);
  EXPECT_EQ(out.RuleSets, (std::map<std::string, std::string>{{"geoip-cn", "https://r.example/cn.srs"}}));
  EXPECT_FALSE(out.Mirrors);

  // Nothing acceptable: the map and the list stay absent, and the defaults apply.
  AppConfig bad;
  // No entry is acceptable here, so the map and the list stay absent instead of empty. Completion
  // then restores every default rule set and the default mailbox, which replaces the refused
  // display-name form.
  bad.RuleSets = std::map<std::string, std::string>{{"other", "https://r.example/o.srs"},
                                                    {"geoip-cn", "http://r.example/cn.srs"}};
  bad.Mirrors = std::vector<std::string>{"http://m.example", ""};
  bad.SupportEmail = "Help <help@example.com>";
  const AppConfig cleaned = cleanAppConfig(bad);
  EXPECT_FALSE(cleaned.RuleSets);
  EXPECT_FALSE(cleaned.Mirrors);
  EXPECT_EQ(cleaned.WithDefaults().RuleSets, defaultAppConfig().RuleSets);
  EXPECT_EQ(cleaned.WithDefaults().SupportEmail, defaultAppConfig().SupportEmail);
}

TEST(AppConfigTest, AtMostTenMirrorsInOrder) {
  AppConfig in;
  // The two refused entries do not use up slots: m0 to m9 are kept, and m10 and m11 are dropped.
  in.Mirrors = std::vector<std::string>{"http://bad.example/s.json", "not a url"};
  std::vector<std::string> want;
  for (int i = 0; i < 12; ++i) {
    const std::string m = "https://m" + std::to_string(i) + ".example/s.json";
    in.Mirrors->push_back(m);
    if (i < 10) want.push_back(m);
  }
  EXPECT_EQ(cleanAppConfig(in).Mirrors, want);
}

TEST(AppConfigTest, ReadsTypedMembers) {
  struct ReadCase {
    const char* doc;
    bool ok;
  };
  // Every document parses as JSON; a false result comes from readAppConfig's type rules. Text
  // members refuse numbers, switches refuse strings and numbers, mirrors must be an array of
  // texts, ruleSets an object of texts or nulls, and the whole value must be an object.
  const ReadCase cases[] = {
      {R"({})", true},
      {R"({"shop":null,"vpnGate":false,"mirrors":null,"ruleSets":null,"website":null})", true},
      {R"({"ruleSets":{"geoip-cn":"https://r.example/a","other":"x","geoip-google":null}})", true},
      {R"({"unknown":{"deep":[1,2,3]}})", true},
      {R"({"shop":"false"})", false},
      {R"({"shop":0})", false},
      {R"({"website":1})", false},
      {R"({"mirrors":"https://m.example"})", false},
      {R"({"mirrors":[1]})", false},
      {R"({"ruleSets":[]})", false},
      {R"({"ruleSets":{"geoip-cn":1}})", false},
      {R"([])", false},
      {R"("config")", false},
  };
  for (const auto& c : cases) {
    auto v = base::json::Parse(c.doc);
    ASSERT_TRUE(v) << c.doc;
    AppConfig cfg;
    EXPECT_EQ(readAppConfig(*v, cfg), c.ok) << c.doc;
  }

  AppConfig cfg;
  // "vpnGate": null leaves the switch absent, so VPNGateOn still reports on while "shop": false
  // turns the shop off.
  ASSERT_TRUE(readAppConfig(base::json::Parse(R"({"shop":false,"vpnGate":null})")->value(), cfg));
  EXPECT_FALSE(cfg.ShopOn());
  EXPECT_TRUE(cfg.VPNGateOn());
  EXPECT_FALSE(cfg.VPNGate);
}

}  // namespace
}  // namespace calvimere::core
