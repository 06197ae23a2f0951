#include "base/encoding.h"

#include <array>
#include <bit>
#include <charconv>
#include <cstring>

namespace calvimere::base {

std::optional<std::int64_t> ParseInt(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Read the magnitude unsigned so that -9223372036854775808 fits.
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  constexpr std::uint64_t maxPositive = 9223372036854775807ULL;
  if (negative) {
    if (magnitude > maxPositive + 1) return std::nullopt;
    if (magnitude == maxPositive + 1) return INT64_MIN;
    return -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > maxPositive) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int, 256> decodeTable() {
  std::array<int, 256> t{};
  for (int& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = i;
  return t;
}
constexpr std::array<int, 256> sextet = decodeTable();

// The sextet of each character already in its place of a four-character group; a bad character sets bit 24.
constexpr std::array<std::uint32_t, 256> placedTable(int shift) {
  std::array<std::uint32_t, 256> t{};
  for (std::size_t c = 0; c < 256; ++c) {
    t[c] = sextet[c] < 0 ? 1u << 24 : static_cast<std::uint32_t>(sextet[c]) << shift;
  }
  return t;
}
constexpr std::array<std::uint32_t, 256> placed0 = placedTable(18), placed1 = placedTable(12), placed2 = placedTable(6),
                                          placed3 = placedTable(0);

// Decodes whole groups of four alphabet characters from the start of `text` into `out` (room for three bytes per
// group) and tells how many characters it took; it stops before the first group holding anything else (padding,
// line breaks, bad characters), which the careful loop then reads.
std::size_t decodePlainGroups(std::string_view text, char* out) {
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t i = 0;
  if constexpr (std::endian::native == std::endian::little) {
    // While another group follows, its room takes the fourth byte of one four-byte store.
    for (; i + 8 <= text.size(); i += 4, out += 3) {
      const std::uint32_t v = placed0[in[i]] | placed1[in[i + 1]] | placed2[in[i + 2]] | placed3[in[i + 3]];
      if (v >> 24 != 0) return i;
      const std::uint32_t bytes = __builtin_bswap32(v << 8);
      std::memcpy(out, &bytes, 4);
    }
  }
  for (; i + 4 <= text.size(); i += 4, out += 3) {
    const std::uint32_t v = placed0[in[i]] | placed1[in[i + 1]] | placed2[in[i + 2]] | placed3[in[i + 3]];
    if (v >> 24 != 0) break;
    out[0] = static_cast<char>(v >> 16);
    out[1] = static_cast<char>(v >> 8);
    out[2] = static_cast<char>(v);
  }
  return i;
}

}  // namespace

std::string EncodeBase64(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto byte = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    out += alphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    std::uint32_t v = byte(i) << 16;
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += "==";
  } else if (rest == 2) {
    std::uint32_t v = byte(i) << 16 | byte(i + 1) << 8;
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    out += '=';
  }
  return out;
}

// Hand-written: OpenSSL's EVP_DecodeBlock accepts blanks, ignores bad padding and non-zero trailing bits.
std::optional<std::string> DecodeBase64(std::string_view text) {
  std::string out(text.size() / 4 * 3, '\0');
  const auto written = DecodeBase64To(text, out.data());
  if (!written) return std::nullopt;
  out.resize(*written);
  return out;
}

std::optional<std::size_t> DecodeBase64To(std::string_view text, char* out) {
  std::size_t written = 0;
  int quad[4];
  int n = 0;     // characters of the current group seen, '=' included
  int pads = 0;  // '=' in the current group
  bool ended = false;  // a padded group closed the text
  for (std::size_t i = 0; i < text.size();) {
    if (n == 0 && !ended) {
      // Between groups: the plain groups that follow go the quick way.
      const std::size_t took = decodePlainGroups(text.substr(i), out + written);
      i += took;
      written += took / 4 * 3;
      if (i == text.size()) break;
    }
    const char ch = text[i++];
    if (ch == '\r' || ch == '\n') continue;
    if (ended) return std::nullopt;
    if (ch == '=') {
      // Padding only in the last two places of a group.
      if (n < 2) return std::nullopt;
      ++pads;
      quad[n++] = 0;
    } else {
      const int v = sextet[static_cast<unsigned char>(ch)];
      if (v < 0 || pads > 0) return std::nullopt;
      quad[n++] = v;
    }
    if (n < 4) continue;
    const std::uint32_t v = static_cast<std::uint32_t>(quad[0]) << 18 | static_cast<std::uint32_t>(quad[1]) << 12 |
                            static_cast<std::uint32_t>(quad[2]) << 6 | static_cast<std::uint32_t>(quad[3]);
    out[written++] = static_cast<char>(v >> 16 & 0xff);
    if (pads == 2) {
      if ((v & 0xffff) != 0) return std::nullopt;
    } else {
      out[written++] = static_cast<char>(v >> 8 & 0xff);
      if (pads == 1) {
        if ((v & 0xff) != 0) return std::nullopt;
      } else {
        out[written++] = static_cast<char>(v & 0xff);
      }
    }
    ended = pads > 0;
    n = 0;
    pads = 0;
  }
  if (n != 0) return std::nullopt;
  return written;
}

std::string Hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

}  // namespace calvimere::base
