#include "base/netaddr.h"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "base/encoding.h"

namespace calvimere::base {
namespace {

std::string shown(const IPAddr& a) {
  const auto bytes = std::string_view(reinterpret_cast<const char*>(a.bytes.data()), a.bytes.size());
  std::string out = Hex(bytes.substr(0, static_cast<std::size_t>(a.bits() / 8)));
  if (a.isV4Mapped()) out += " mapped";
  if (!a.zone.empty()) out += " %" + a.zone;
  return out;
}

// What the readers hand on: the address's bytes in network order, its family by its size, the zone and the length.
// Which texts each place of the programs accepts is one table in engine/address_texts_test.cpp.
TEST(NetAddrTest, ReadersGiveTheBytesZoneAndLength) {
  struct Case {
    std::string_view text;
    std::string address;  // empty: refused
    std::string prefix;   // "bytes/length"; empty: refused
  } cases[] = {
      {"10.1.2.3", "0a010203", ""},
      {"10.1.2.3/8", "", "0a010203/8"},  // host bits are kept; maskPrefix clears them
      {"0.0.0.0/0", "", "00000000/0"},
      {"255.255.255.255/32", "", "ffffffff/32"},
      {"2001:DB8::1", "20010db8000000000000000000000001", ""},
      {"::/128", "", "00000000000000000000000000000000/128"},
      {"::ffff:10.1.2.3", "00000000000000000000ffff0a010203 mapped", ""},
      {"::ffff:10.1.2.3/120", "", "00000000000000000000ffff0a010203 mapped/120"},
      {"::ffff:0:10.1.2.3", "0000000000000000ffff00000a010203", ""},  // not mapped: the ones are a group early
      {"fe80::1%eth0", "fe800000000000000000000000000001 %eth0", ""},
      {"fe80::1%eth0/64", "fe800000000000000000000000000001 %eth0/64", ""},                       // no zone in a prefix
      {"::%a/b", "00000000000000000000000000000000 %a/b", ""},                                    // a zone is any name
      {"0000:0000:0000:0000:0000:0000:255.255.255.255", "000000000000000000000000ffffffff", ""},  // the longest
  };
  for (const Case& c : cases) {
    const auto a = parseIP(c.text);
    EXPECT_EQ(a ? shown(*a) : "", c.address) << c.text;
    const auto p = parsePrefix(c.text);
    EXPECT_EQ(p ? shown(p->addr) + "/" + std::to_string(p->length) : "", c.prefix) << c.text;
  }
}

// The canonical text: the longest run of two or more zero groups, the first of equal runs, as "::"; a lone zero group
// stays; an IPv4-mapped address ends in dotted decimal; the zone is not written.
TEST(NetAddrTest, FormatWritesTheCanonicalText) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"1:0:2:3:4:5:6:7", "1:0:2:3:4:5:6:7"},   {"1:0:0:2:0:0:3:4", "1::2:0:0:3:4"},
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},        {"1:0:0:0:0:0:0:0", "1::"},
      {"0:0:0:0:0:0:0:0", "::"},                {"0:0:0:0:0:0:0:1", "::1"},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"}, {"::ffff:10.1.2.3", "::ffff:10.1.2.3"},
      {"fe80::1%eth0", "fe80::1"},             {"10.001.2.3", ""},
      {"10.1.2.3", "10.1.2.3"},
  };
  for (const auto& c : cases) {
    const auto a = parseIP(c.in);
    EXPECT_EQ(a ? formatIP(*a) : "", c.out) << c.in;
  }
}

}  // namespace
}  // namespace calvimere::base
