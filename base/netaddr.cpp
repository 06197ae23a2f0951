/*
 * Parses IP address and prefix texts into a 16-byte network-order array with a family flag and an
 * optional zone, and writes addresses back in canonical text. parseIP strips the zone, copies the
 * rest into a NUL-terminated buffer and leaves the digits to inet_pton. formatIP writes IPv6
 * itself from eight 16-bit groups. parsePrefix reuses parseIP for the address part, and maskPrefix
 * clears host bits on a copy.
 */
#include "base/netaddr.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

namespace calvimere::base {

// Only an IPv6 address can be mapped: ten zero bytes, then ff ff, e.g. ::ffff:10.1.2.3.
bool IPAddr::isV4Mapped() const {
  if (!v6) return false;
  for (int i = 0; i < 10; ++i) {
    if (bytes[static_cast<std::size_t>(i)] != 0) return false;
  }
  return bytes[10] == 0xff && bytes[11] == 0xff;
}

std::optional<IPAddr> parseIP(std::string_view s) {
  // The text is handed on as a C string, so an embedded NUL would silently shorten it; it is
  // refused instead.
  if (s.empty() || s.find('\0') != std::string_view::npos) return std::nullopt;
  IPAddr a;
  // The zone is split off first: inet_pton knows none.
  const std::size_t pct = s.find('%');
  const std::string_view addr = s.substr(0, pct);
  if (pct != std::string_view::npos) {
    a.zone = std::string(s.substr(pct + 1));
    // "fe80::1%" is refused, since an empty zone is the same as none.
    if (a.zone.empty()) return std::nullopt;
  }
  // No address text is longer than INET6_ADDRSTRLEN - 1 (eight groups of four digits, or six and a dotted quad).
  char text[INET6_ADDRSTRLEN];
  // ">=" keeps one byte free for the terminating NUL written below.
  if (addr.size() >= sizeof text) return std::nullopt;
  std::memcpy(text, addr.data(), addr.size());
  text[addr.size()] = '\0';
  // glibc's inet_pton takes exactly four decimal parts and refuses leading zeros, as wanted.
  if (addr.find(':') == std::string_view::npos) {
    if (!a.zone.empty()) return std::nullopt;
    if (::inet_pton(AF_INET, text, a.bytes.data()) != 1) return std::nullopt;
    return a;
  }
  a.v6 = true;
  if (::inet_pton(AF_INET6, text, a.bytes.data()) != 1) return std::nullopt;
  return a;
}

namespace {

void appendDotted(std::string& out, const std::uint8_t* b) {
  for (int i = 0; i < 4; ++i) {
    if (i > 0) out += '.';
    char digits[3];  // "255"
    // to_chars writes one to three digits without a terminator; ptr marks the end, so 7 appends
    // just "7".
    out.append(digits, std::to_chars(digits, digits + sizeof digits, b[i]).ptr);
  }
}

}  // namespace

// Hand-written: glibc's inet_ntop writes "::1.2.3.4" for ::102:304, which RFC 5952 does not.
std::string formatIP(const IPAddr& a) {
  std::string out;
  if (!a.v6) {
    appendDotted(out, a.bytes.data());
    return out;
  }
  if (a.isV4Mapped()) {
    out = "::ffff:";
    appendDotted(out, a.bytes.data() + 12);
    return out;
  }
  unsigned groups[8];
  for (int i = 0; i < 8; ++i) {
    // Each group is two bytes in network order: bytes 20 01 give 0x2001.
    groups[i] = static_cast<unsigned>(a.bytes[static_cast<std::size_t>(2 * i)]) << 8 |
                a.bytes[static_cast<std::size_t>(2 * i + 1)];
  }
  // The longest run of zero groups, at least two long; the first one wins a tie.
  int bestStart = -1;
  // Starting at 1 means a single zero group never becomes "::"; the strict ">" keeps the first of
  // equal runs, so 1:0:0:2:0:0:3:4 gives "1::2:0:0:3:4".
  int bestLen = 1;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > bestLen) {
      bestStart = i;
      bestLen = j - i;
    }
    i = j;
  }
  static constexpr char hex[] = "0123456789abcdef";
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out += "::";
      // Jumps to the run's last group; the loop's ++i then moves past it.
      i += bestLen - 1;
      continue;
    }
    // No ':' after "::" or at the very start, so the all-zero-but-last address gives "::1".
    if (!out.empty() && out.back() != ':') out += ':';
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned d = groups[i] >> shift & 0xf;
      // Leading zero digits are skipped, but the last digit is always written, so a zero group
      // reads "0".
      if (d != 0 || started || shift == 0) {
        out += hex[d];
        started = true;
      }
    }
  }
  return out;
}

std::optional<IPPrefix> parsePrefix(std::string_view s) {
  // The last slash splits, so for "::%a/b" the length is "b", which is then refused.
  const std::size_t slash = s.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view len = s.substr(slash + 1);
  // Three digits are enough for 128; "0" is allowed but "08" is not.
  if (len.empty() || len.size() > 3 || (len.size() > 1 && len[0] == '0')) return std::nullopt;
  int n = 0;
  for (char c : len) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  auto a = parseIP(s.substr(0, slash));
  if (!a || !a->zone.empty() || n > a->bits()) return std::nullopt;
  return IPPrefix{std::move(*a), n};
}

IPPrefix maskPrefix(const IPPrefix& p) {
  IPPrefix out = p;
  const int total = p.addr.bits();
  for (int bit = p.length; bit < total; ++bit) {
    out.addr.bytes[static_cast<std::size_t>(bit / 8)] &= static_cast<std::uint8_t>(~(0x80u >> (bit % 8)));
  }
  return out;
}

}  // namespace calvimere::base
