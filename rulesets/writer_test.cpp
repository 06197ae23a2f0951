/*
 * Tests the rule-set writer from source JSON to bytes. body() runs ParseSource and then
 * EncodeBody, turning either error into text that starts "error: ", so every expectation is a
 * single string comparison. Bodies are checked three ways: against published files decoded by the
 * engine's reader, against hex strings of the exact encoding, and against the error text of each
 * refused list.
 */
#include "rulesets/writer.h"

#include <gtest/gtest.h>

#include "engine/ruleset.h"
#include "engine/ruleset_testing.h"

namespace calvimere::rulesets {
namespace {

using engine::ReadRuleSet;
using engine::ruleset_testing::hex;
using engine::ruleset_testing::published;

std::string body(std::string_view json) {
  auto rules = ParseSource(json);
  if (!rules) return "error: " + rules.error().text();
  auto b = EncodeBody(*rules);
  return b ? *b : "error: " + b.error().text();
}

TEST(RuleSetWriterTest, WritesThePublishedBodiesFromTheirLists) {
  // For each sample, the bare body and the body of the full file from WriteRuleSet must both equal
  // the body decoded from the published .srs. Only bodies are compared, after ReadRuleSet
  // decompresses them.
  for (const std::string name : {"geoip-telegram", "geosite-google-trust-services"}) {
    SCOPED_TRACE(name);
    const std::string json = published(name + ".json");
    auto theirs = ReadRuleSet(published(name + ".srs"));
    ASSERT_TRUE(theirs) << theirs.error().text();
    EXPECT_EQ(body(json), theirs->body);
    auto file = WriteRuleSet(name, json);
    ASSERT_TRUE(file) << file.error().text();
    auto ours = ReadRuleSet(*file);
    ASSERT_TRUE(ours) << ours.error().text();
    // The version byte read back is writtenVersion, 2.
    EXPECT_EQ(ours->version, 2);
    EXPECT_EQ(ours->body, theirs->body);
  }
  // The format's worked example: a domain and a suffix in one rule, two halves of a /24 and an IPv6 /32 in another.
  EXPECT_EQ(body(R"({"version": 2, "rules": [{"domain": ["b.io"], "domain_suffix": ["a.io"]},
                    {"ip_cidr": ["10.0.0.128/25", "2001:db8::/32", "10.0.0.0/25"]}]})"),
            hex(engine::ruleset_testing::example));
}

TEST(RuleSetWriterTest, EncodesKeysAndRangesAsTheEngineReadsThem) {
  // Holds the start of a one-range IPv4 body: a rule count of 1, a default rule 00, item 06 with
  // its 01 byte, a range count of 1 as eight big-endian bytes, then the first address's length 04.
  const std::string v4 = "01 00 06 01 0000000000000001 04 ";
  struct Case {
    std::string name, json, want;
  } cases[] = {
      {"a gap between ranges", R"({"rules": [{"ip_cidr": ["10.0.1.0/24", "10.0.0.0/25"]}]})",
       "01 00 06 01 0000000000000002 04 0a000000 04 0a00007f 04 0a000100 04 0a0001ff ff 00"},
      {"a range inside another", R"({"rules": [{"ip_cidr": ["10.1.0.0/16", "10.0.0.0/8", "10.1.0.0/16"]}]})",
       v4 + "0a000000 04 0affffff ff 00"},
      {"the top of the address space", R"({"rules": [{"ip_cidr": ["255.255.255.255/32", "255.255.255.0/24"]}]})",
       v4 + "ffffff00 04 ffffffff ff 00"},
      {"the whole space", R"({"rules": [{"ip_cidr": "0.0.0.0/0"}]})", v4 + "00000000 04 ffffffff ff 00"},
      {"host bits, a bare address, IPv4 first",
       R"({"rules": [{"ip_cidr": ["2001:db8::1", "10.0.0.7/24"]}]})",
       "01 00 06 01 0000000000000002 04 0a000000 04 0a0000ff"
       " 10 20010db8000000000000000000000001 10 20010db8000000000000000000000001 ff 00"},
      {"an IPv4-mapped address stays IPv6", R"({"rules": [{"ip_cidr": ["::ffff:10.0.0.0/120"]}]})",
       "01 00 06 01 0000000000000001 10 00000000000000000000ffff0a000000 10 00000000000000000000ffff0a0000ff ff 00"},
      {"a suffix with a leading dot keeps the domain",
       R"({"rules": [{"domain": ["a.io"], "domain_suffix": [".a.io"]}]})",
       "01 00 02 00 01 0000000000000050 01 0000000000001aaa 06 6f692e612e0d ff 00"},
      {"a domain that is also a suffix is left to it",
       R"({"rules": [{"domain": ["a.io"], "domain_suffix": ["a.io", "a.io"]}]})",
       "01 00 02 00 01 0000000000000020 01 00000000000006aa 05 6f692e610a ff 00"},
      {"a single domain", R"({"rules": [{"domain": "b.io"}]})",
       "01 00 02 00 01 0000000000000010 01 00000000000001aa 04 6f692e62 ff 00"},
      {"keywords and regular expressions", R"({"rules": [{"domain_regex": "^x$", "domain_keyword": ["ab"]}]})",
       "01 00 03 01 02 6162 04 01 03 5e7824 ff 00"},
  };
  // In "a single domain", b.io reversed is oi.b, a chain of five nodes. Only node 4 ends a key, so
  // leaves is 0x10. Nodes 0 to 3 each have one edge, a 0 then a 1, and node 4 has a lone 1, which
  // sets bits 1, 3, 5, 7 and 8 for 0x1aa.
  for (const Case& c : cases) EXPECT_EQ(body(c.json), hex(c.want)) << c.name;

  // Lengths at the edges of their encodings: a text of 128 bytes (two-byte length) and a trie of 64 nodes, whose
  // leaves fill one word exactly and whose bitmap of 127 bits takes two.
  const std::string long128(128, 'a'), long63(63, 'a');
  // 128 as a uvarint is 0x80 then 0x01: the low seven bits are 0 with the continuation bit set,
  // then 1.
  EXPECT_EQ(body(R"({"rules": [{"domain_keyword": ")" + long128 + "\"}]}"),
            hex("01 00 03 01 8001") + long128 + hex("ff 00"));
  // 63 a's make a chain of 64 nodes with only node 63 a leaf, so leaves is bit 63 alone. The
  // bitmap is 63 pairs of 0 then 1 plus a final 1, 127 bits, giving words aaaa… and 6aaa…; 3f
  // counts the 63 label bytes.
  EXPECT_EQ(body(R"({"rules": [{"domain": ")" + long63 + "\"}]}"),
            hex("01 00 02 00 01 8000000000000000 02 aaaaaaaaaaaaaaaa 6aaaaaaaaaaaaaaa 3f") + long63 + hex("ff 00"));
}

// Each case goes through WriteRuleSet under its set name, geosite-x unless the case gives another,
// so parse errors, encoding errors and kind checks all show.
TEST(RuleSetWriterTest, RefusesListsItCannotWriteFaithfully) {
  struct Case {
    std::string name, json, want;
    std::string set = "geosite-x";
  } cases[] = {
      {"a key of another kind", R"({"rules": [{"process_name": ["x"]}]})",
       "rules[0]: \"process_name\" is not a key this writer writes"},
      {"an unknown top-level key", R"({"rule": []})", "\"rule\" is not a key of a source list"},
      {"a version that is no number", R"({"version": "2", "rules": [{"domain": "a"}]})", "version: not a version"},
      {"version 0", R"({"version": 0, "rules": [{"domain": "a"}]})", "version: not a version"},
      {"no rules", R"({"version": 2, "rules": []})", "rules: not a list of rules"},
      {"an empty rule", R"({"rules": [{}]})", "rules[0]: not a rule with keys"},
      {"a rule with empty lists", R"({"rules": [{"domain": []}]})", "rules[0]: holds nothing"},
      {"a number for a name", R"({"rules": [{"domain": ["a", 1]}]})", "rules[0].domain[1]: not a non-empty text"},
      {"an empty name", R"({"rules": [{"domain_suffix": ""}]})",
       "rules[0].domain_suffix: not a non-empty text or a list of them"},
      {"a capital letter", R"({"rules": [{"domain": ["a.io"]}, {"domain_suffix": ["x", "Example.com"]}]})",
       "rules[1].domain_suffix[1]: \"Example.com\" is not a lower-case ASCII name"},
      {"a blank in a name", R"({"rules": [{"domain": ["a io"]}]})",
       "rules[0].domain[0]: \"a io\" is not a lower-case ASCII name"},
      {"a control character in a name", R"({"rules": [{"domain": ["a\u007f.io"]}]})",
       "rules[0].domain[0]: \"a\\x7f.io\" is not a lower-case ASCII name"},
      {"a name not in ASCII", R"({"rules": [{"domain": ["b\u00fccher.de"]}]})",
       "rules[0].domain[0]: \"bücher.de\" is not a lower-case ASCII name"},
      {"a prefix too long", R"({"rules": [{"ip_cidr": ["10.0.0.0/8", "10.0.0.0/33"]}]})",
       "rules[0].ip_cidr[1]: invalid prefix \"10.0.0.0/33\"", "geoip-x"},
      {"a short address", R"({"rules": [{"ip_cidr": ["10.0.0/8"]}]})",
       "rules[0].ip_cidr[0]: invalid prefix \"10.0.0/8\"", "geoip-x"},
      {"no prefix length after the slash", R"({"rules": [{"ip_cidr": ["::/"]}]})",
       "rules[0].ip_cidr[0]: invalid prefix \"::/\"", "geoip-x"},
      {"a signed prefix length", R"({"rules": [{"ip_cidr": ["::/+8"]}]})",
       "rules[0].ip_cidr[0]: invalid prefix \"::/+8\"", "geoip-x"},
      {"an IPv6 prefix too long", R"({"rules": [{"ip_cidr": ["::/129"]}]})",
       "rules[0].ip_cidr[0]: invalid prefix \"::/129\"", "geoip-x"},
      {"names in a geoip list", R"({"rules": [{"ip_cidr": ["10.0.0.0/8"]}, {"domain": "a"}]})",
       "rules[1]: a geoip list holds only address ranges", "geoip-x"},
      {"addresses in a geosite list", R"({"rules": [{"domain": "a", "ip_cidr": ["10.0.0.0/8"]}]})",
       "rules[0]: a geosite list holds only names"},
      {"a name of neither kind", R"({"rules": [{"domain": "a"}]})",
       "\"other\": the name starts with neither \"geoip-\" nor \"geosite-\"", "other"},
  };
  // The first failing check wins: in the capital-letter case rules[0] passes and the report names
  // rules[1].domain_suffix[1].
  for (const Case& c : cases) {
    auto file = WriteRuleSet(c.set, c.json);
    ASSERT_FALSE(file) << c.name;
    EXPECT_EQ(file.error().text(), c.want) << c.name;
  }
  // Truncated JSON fails in the parser, before any key is checked.
  EXPECT_FALSE(WriteRuleSet("geosite-x", "{\"rules\": ")) << "not JSON";
  // ParseSource refuses empty texts, so EncodeBody's own empty-name check is reached only by
  // building a SourceRule directly.
  SourceRule emptyName;
  emptyName.domain = {""};
  auto empty = EncodeBody({emptyName});
  ASSERT_FALSE(empty) << "an empty name given to the encoder itself";
  EXPECT_EQ(empty.error().text(), "rules[0].domain[0]: \"\" is not a lower-case ASCII name");
  // The widest lengths pass.
  EXPECT_TRUE(WriteRuleSet("geoip-x", R"({"version": 1, "rules": [{"ip_cidr": ["1.2.3.4/32", "::1/128"]}]})"));
}

}  // namespace
}  // namespace calvimere::rulesets
