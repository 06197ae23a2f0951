/*
 * Checks ReadRuleSet on well-formed files, comparing version, rule, key and range counts and body
 * size, and on malformed ones, comparing the exact error text. Files come from the published test
 * data, from the worked example of the format, or from srs() wrapping a hex body in the magic, a
 * version byte and a zlib stream. The last checks set each limit exactly at the size of a good
 * file, to show that the limits are not off by one.
 */
#include "engine/ruleset.h"

#include <gtest/gtest.h>

#include "engine/ruleset_testing.h"

namespace calvimere::engine {
namespace {

using namespace ruleset_testing;

// A domain-matcher payload worth 2 keys, as "the format's example" and "every item type" show,
// with 6 edges according to the labels cases.
const char* const matcher = "00 01 0000000000000060 01 0000000000001d2a 06 6f692e61620a";
// An IP set payload of version 1 holding a single 4-byte range; everyItem uses it twice, which
// gives 2 ranges.
const char* const oneRange = "01 0000000000000001 04 0a000000 04 0a0000ff";

// Every item type once, in a default rule, then a logical rule of two default rules.
std::string everyItem() {
  // A rule count of 2. The first rule is a default rule with each item type from 0x00 to 0x17
  // once; the second is a logical rule of two default rules. Because srs() deflates exactly these
  // bytes, the expected body size is the length of the decoded hex.
  return std::string("02 00") +
         " 00 01 0001"                                    // query_type
         " 01 01 03 746370"                               // network
         " 02 " + matcher +                               // domain
         " 03 01 01 61   04 01 01 61"                     // domain_keyword, domain_regex
         " 05 " + oneRange + " 06 " + oneRange +          // source_ip_cidr, ip_cidr
         " 07 01 0050   08 01 01 78   09 02 01bb 0050"    // source_port, source_port_range, port
         " 0a 01 01 78  0b 01 01 78  0c 01 01 78  0d 01 01 78  0e 01 01 78  0f 01 01 78"
         " 10 " + matcher +                               // filter-list rules
         " 11 01 01 78   12 02 00 02   13 14"             // process_path_regex, network_type, two flags
         " 15 01 00 01 04 0a000000 20"                    // network_interface_address
         " 16 01 10 20010db8000000000000000000000000 40"  // default_interface_address
         " 17 01 01 78"                                   // package_name_regex
         " ff 00"
         " 01 01 02 00 ff 00 00 03 01 01 61 ff 01 00";
}

// Version 0 and version 5 are both read. Bytes after the last rule are kept in the body (88 + 3 =
// 91) and not parsed. A body holding only a zero rule count is 1 byte long.
TEST(RuleSetReaderTest, ReadsPublishedAndWellFormedFilesWhole) {
  struct Case {
    std::string name, file;
    std::uint8_t version;
    std::size_t rules, keys, ranges;
    std::size_t bodySize;
  } cases[] = {
      {"published address ranges", published("geoip-telegram.srs"), 1, 1, 0, 10, 210},
      {"published domains", published("geosite-google-trust-services.srs"), 3, 1, 12, 0, 132},
      {"the format's example", hex(exampleFile), 2, 2, 2, 2, 88},
      {"every item type", srs(everyItem()), 2, 2, 4, 2, hex(everyItem()).size()},
      {"version 5", srs(example, 5), 5, 2, 2, 2, 88},
      {"version 0", srs(example, 0), 0, 2, 2, 2, 88},
      {"bytes after the last rule", srs(std::string(example) + "00 ff 00"), 2, 2, 2, 2, 91},
      {"no rules", srs("00"), 2, 0, 0, 0, 1},
      {"a network type list at the end of a rule", srs("01 00 12 02 00 01 ff 00"), 2, 1, 0, 0, 8},
      {"leaf bits past the last node", srs("01 00 02 00 01 00000000000000e0 01 0000000000001d2a 06 6f692e61620a ff 00"),
       2, 1, 2, 0, 31},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto set = ReadRuleSet(c.file);
    ASSERT_TRUE(set) << set.error().text();
    EXPECT_EQ(set->version, c.version);
    EXPECT_EQ(set->rules, c.rules);
    EXPECT_EQ(set->domainKeys, c.keys);
    EXPECT_EQ(set->ranges, c.ranges);
    EXPECT_EQ(set->body.size(), c.bodySize);
  }
  // The body inflated from the separately compressed example equals the hex example, so both
  // compressors yield the same body.
  EXPECT_EQ(ReadRuleSet(hex(exampleFile))->body, hex(example));
}

// Each case expects the exact text. "the largest number" reads as a rule count of 2^64-1 and fails
// only on rules[0], while one more in the tenth byte fails as too long.
TEST(RuleSetReaderTest, RefusesWhatTheEngineRefuses) {
  const std::string good = srs(example);
  std::string badCheck = good;
  // A zlib stream ends in its Adler-32 checksum, so flipping a bit of the file's last byte changes
  // the checksum but no data.
  badCheck.back() = static_cast<char>(badCheck.back() ^ 1);
  RuleSetLimits smallBody, smallFile, shallow;
  // Each limit is set one below what the good file needs: its body is 88 bytes and its file is
  // good.size() bytes; "exact" below uses the exact values.
  smallBody.bodyBytes = 87;
  smallFile.fileBytes = good.size() - 1;
  shallow.nesting = 2;
  // A 16-byte range used to check that IPv6 ranges must come after IPv4 ones.
  const std::string v6 = "10 20010db8000000000000000000000000 10 20010db8ffffffffffffffffffffffff";
  struct Case {
    std::string name, file, want;
    RuleSetLimits limits = {};
  } cases[] = {
      {"another format", hex("4356525301010000000100"), "not a rule-set file (it does not begin with \"SRS\")"},
      {"empty", "", "not a rule-set file (it does not begin with \"SRS\")"},
      {"no version", "SRS", "cut short before the version"},
      {"a version above 5", srs(example, 6), "version 6 is newer than 5, the newest this engine reads"},
      {"no stream", "SRS\x02", "compressed body: cut short"},
      {"a cut stream", good.substr(0, good.size() - 3), "compressed body: cut short"},
      {"a wrong checksum", badCheck, "compressed body: incorrect data check"},
      {"a gzip stream", "SRS\x02" + hex("1f8b0800000000000003"), "compressed body: incorrect header check"},
      {"a preset dictionary", "SRS\x02" + hex("78bb00000001 6300"), "compressed body: asks for a preset dictionary"},
      {"bytes after the stream", good + "x", "bytes after the compressed body"},
      {"a body over the limit", good, "body larger than 87 bytes", smallBody},
      {"a file over the limit", good, "larger than " + std::to_string(good.size() - 1) + " bytes", smallFile},
      {"fewer rules than counted", srs("02 00 ff 00"), "rules[1]: cut short"},
      {"a rule cut before its end", srs("01 00 03 01 01 61"), "rules[0]: cut short"},
      {"an unknown rule type", srs("01 02"), "rules[0]: unknown rule type 2"},
      {"an unknown logical mode", srs("01 01 02 00 00"), "rules[0]: unknown logical mode 2"},
      {"logical rules nested too deep", srs("01 01 00 01 01 00 01 01 00 01 00 ff 00 00 00 00"),
       "rules[0].rules[0].rules[0]: logical rules nested deeper than 2", shallow},
      {"a logical rule without its invert flag", srs("01 01 00 01 00 ff 00"), "rules[0]: cut short"},
      {"an unknown item type", srs("01 00 18 ff 00"), "rules[0]: unknown item type 24"},
      {"the largest number", srs("ffffffffffffffffff01"), "rules[0]: cut short"},
      {"a number over 64 bits", srs("ffffffffffffffffff02"), "rule count: a number longer than 64 bits"},
      {"a text cut short", srs("01 00 0b 01 05 61 ff 00"), "rules[0].process_name: cut short"},
      {"a rule cut right after a text", srs("01 00 0b 01 02 7878"), "rules[0]: cut short"},
      {"a port list cut short", srs("01 00 09 02 0050 ff"), "rules[0].port: cut short"},
      {"labels short of the edges",
       srs("01 00 02 00 01 0000000000000060 01 0000000000001d2a 05 6f692e6162 ff 00"),
       "rules[0].domain: labels: 5 bytes for 6 edges"},
      {"labels beyond the edges",
       srs("01 00 02 00 01 0000000000000060 01 0000000000001d2a 07 6f692e61620a0a ff 00"),
       "rules[0].domain: labels: 7 bytes for 6 edges"},
      {"a bitmap with a node too many",
       srs("01 00 02 00 01 0000000000000060 01 0000000000001d2b 06 6f692e61620a ff 00"),
       "rules[0].domain: bitmap: 8 nodes for 5 edges"},
      {"a bitmap with a node too few",
       srs("01 00 10 00 01 0000000000000060 01 0000000000001d28 06 6f692e61620a ff 00"),
       "rules[0].filter-list rules: bitmap: 6 nodes for 7 edges"},
      {"an empty domain matcher", srs("01 00 02 00 00 00 00 ff 00"), "rules[0].domain: empty domain matcher"},
      {"leaves cut short", srs("01 00 02 00 02 0000000000000060"), "rules[0].domain: leaves: cut short"},
      {"an unknown IP set version", srs("01 00 06 02 0000000000000000 ff 00"),
       "rules[0].ip_cidr: unknown IP set version 2"},
      {"an address of 5 bytes", srs("01 00 06 01 0000000000000001 05 0a00000000 05 0a000000ff ff 00"),
       "rules[0].ip_cidr: range 0: address length 5"},
      {"addresses of two lengths",
       srs("01 00 06 01 0000000000000001 04 0a000000 10 20010db8ffffffffffffffffffffffff ff 00"),
       "rules[0].ip_cidr: range 0: addresses of two lengths"},
      {"a range that ends before it begins", srs("01 00 05 01 0000000000000001 04 0a0000ff 04 0a000000 ff 00"),
       "rules[0].source_ip_cidr: range 0: first address above the last"},
      {"overlapping ranges",
       srs("01 00 06 01 0000000000000002 04 0a000000 04 0a0000ff 04 0a0000ff 04 0a0001ff ff 00"),
       "rules[0].ip_cidr: range 1: not above range 0"},
      {"ranges out of order",
       srs("01 00 06 01 0000000000000002 04 0a000100 04 0a0001ff 04 0a000000 04 0a0000ff ff 00"),
       "rules[0].ip_cidr: range 1: not above range 0"},
      {"IPv6 before IPv4", srs("01 00 06 01 0000000000000002 " + v6 + " 04 0a000000 04 0a0000ff ff 00"),
       "rules[0].ip_cidr: range 1: not above range 0"},
      {"an address cut short", srs("01 00 06 01 0000000000000001 04 0a000000 04 0a0000"),
       "rules[0].ip_cidr: range 0: cut short"},
      {"fewer ranges than counted", srs("01 00 06 01 0000000000000002 04 0a000000 04 0a0000ff"),
       "rules[0].ip_cidr: range 1: cut short"},
      {"a prefix longer than its address", srs("01 00 16 01 04 0a000000 21 ff 00"),
       "rules[0].default_interface_address: prefix length 33"},
      {"an interface entry cut short", srs("01 00 15 02 00 00"), "rules[0].network_interface_address: cut short"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto set = ReadRuleSet(c.file, c.limits);
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().text(), c.want);
  }
  // Touching ranges, a range of one address and an IPv4 range below an IPv6 one are in order; the limits are not a
  // size short.
  const std::string touching = srs("01 00 06 01 0000000000000004 04 0a000000 04 0a0000ff 04 0a000100 04 0a0001ff"
                                   " 04 0a000200 04 0a000200 " + v6 + " ff 00");
  // The ranges touch end to end, one of them is a single address, and the IPv6 range follows the
  // IPv4 ones; all of this is in order.
  EXPECT_TRUE(ReadRuleSet(touching));
  RuleSetLimits exact;
  exact.bodyBytes = 88;
  exact.fileBytes = good.size();
  exact.nesting = 3;
  EXPECT_TRUE(ReadRuleSet(good, exact));
  // The file with three logical levels, refused under nesting 2 above, passes under nesting 3.
  EXPECT_TRUE(ReadRuleSet(srs("01 01 00 01 01 00 01 01 00 01 00 ff 00 00 00 00"), exact));
}

}  // namespace
}  // namespace calvimere::engine
