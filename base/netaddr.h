// The one reader of IP address and prefix texts, for both programs: strict parsing (dotted decimal without leading
// zeros, the IPv6 text forms, an optional zone) and the canonical text of RFC 5952.
//
//   auto a = parseIP("2001:DB8:0:0:0:0:0:1");     // a->zone empty
//   formatIP(*a) == "2001:db8::1";
//   parsePrefix("10.1.2.3/8") -> {10.1.2.3, 8};  maskPrefix(...) -> 10.0.0.0/8
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace calvimere::base {

struct IPAddr {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 in the first four
  std::string zone;                      // IPv6 only; empty when none

  int bits() const { return v6 ? 128 : 32; }
  // ::ffff:a.b.c.d
  bool isV4Mapped() const;
};

// One IPv4 address in dotted decimal or one IPv6 address, with "%zone" (non-empty, IPv6 only) allowed.
std::optional<IPAddr> parseIP(std::string_view s);

// Dotted decimal for IPv4; for IPv6 lower-case hex without leading zeros and the longest run (two groups or more, the
// first of equal runs) of zero groups as "::"; an IPv4-mapped address as "::ffff:a.b.c.d". The zone is not written.
std::string formatIP(const IPAddr& a);

struct IPPrefix {
  IPAddr addr;
  int length = 0;
};

// "address/length" with a decimal length (no sign, no leading zeros) up to the address's size; no zone.
std::optional<IPPrefix> parsePrefix(std::string_view s);
// The prefix with every bit past its length cleared.
IPPrefix maskPrefix(const IPPrefix& p);

}  // namespace calvimere::base
