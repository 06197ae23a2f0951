// Every place of the programs that reads the text of an IP address or prefix, against one table: they all read it
// with base's reader, each adding only its own rule (the device takes IPv4 prefixes alone, a rule set also takes a
// bare address as a range of one, a DNS server is an address).
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "base/netaddr.h"
#include "engine/docreader.h"
#include "engine/tun.h"
#include "engine/values.h"
#include "rulesets/writer.h"

namespace calvimere::engine {
namespace {

using namespace std::string_literals;

// The readers that take the text, by name, in this order.
std::string acceptedBy(std::string_view text) {
  std::string out;
  const auto add = [&out](bool yes, std::string_view name) {
    if (!yes) return;
    if (!out.empty()) out += ' ';
    out += name;
  };
  add(base::parseIP(text).has_value(), "ip");
  add(base::parsePrefix(text).has_value(), "prefix");
  add(ValidPrefix(text), "doc");   // the document's tunnel addresses and route prefixes
  add(IsIPv4Prefix(text), "tun");  // the address given to the device
  add(!ValueFault(ValueKind::dnsAddress, text), "dns");
  rulesets::SourceRule rule;
  rule.ipCidr = {std::string(text)};
  add(static_cast<bool>(rulesets::EncodeBody({rule})), "ruleset");
  return out;
}

TEST(AddressTextsTest, EveryReaderTakesWhatTheOneReaderTakes) {
  const std::string longest = "0000:0000:0000:0000:0000:0000:255.255.255.255";  // no address text is longer
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      // Addresses.
      {"10.1.1.1", "ip dns ruleset"},
      {"0.0.0.0", "ip dns ruleset"},
      {"2001:DB8::1", "ip dns ruleset"},
      {"::10.1.1.1", "ip dns ruleset"},
      {"::ffff:10.1.1.1", "ip dns ruleset"},  // IPv4-mapped stays an IPv6 address
      {"1:2:3:4:5:6:7:8", "ip dns ruleset"},
      {longest, "ip dns ruleset"},
      {"fe80::1%eth0", "ip dns"},  // a zone names no range
      {"010.1.1.1", ""},
      {"10.1.1.01", ""},
      {"::ffff:010.1.1.1", ""},
      {"10.1.1", ""},
      {"10.1.1.256", ""},
      {"1:2:3:4:5:6:7:8:9", ""},
      {"0" + longest, ""},
      {"fe80::1%", ""},
      {"10.1.1.1%eth0", ""},
      {" 10.1.1.1", ""},
      {"10.1.1.1 ", ""},
      {"10.1.1.1\0.2"s, ""},
      {"[::1]", ""},
      {"", ""},
      // Prefixes.
      {"10.1.1.1/8", "prefix doc tun ruleset"},
      {"10.1.1.1/0", "prefix doc tun ruleset"},
      {"10.1.1.1/32", "prefix doc tun ruleset"},
      {"::/128", "prefix doc ruleset"},
      {"2001:DB8::/32", "prefix doc ruleset"},
      {"::ffff:10.1.1.1/120", "prefix doc ruleset"},  // IPv6, so no address for the device
      {longest + "/128", "prefix doc ruleset"},
      {"10.1.1.1/33", ""},
      {"::/129", ""},
      {"10.1.1.1/08", ""},
      {"10.1.1.1/032", ""},
      {"10.1.1.1/-1", ""},
      {"10.1.1.1/+8", ""},
      {"10.1.1.1/ 8", ""},
      {"10.1.1.1/8 ", ""},
      {" 10.1.1.1/8", ""},
      {"10.1.1.1/", ""},
      {"10.1.1.1/8/8", ""},
      {"10.1.1.1/1000", ""},
      {"10.1.1.1/4294967304", ""},  // 2^32 + 8
      {"010.1.1.1/8", ""},
      {"10.1.1/8", ""},
      {"10.0.0.0\0/8"s, ""},
      {"/8", ""},
      {"fe80::1%eth0/64", "ip dns"},  // no zone in a prefix; as an address its zone is "eth0/64"
  };
  for (const Case& c : cases) EXPECT_EQ(acceptedBy(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace calvimere::engine
