// The routing lists cleaned fast: the domain names checked, lower-cased and hashed eight bytes at a time into one
// buffer and kept in an open-addressing table without an allocation per name, and IPv4 prefixes in their usual form
// read and written without the general address reader. cleanDomainsPlain and cleanCIDRsPlain are the rules; these
// answer exactly as they do for every list, which the tests and the fuzz target check.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#include "base/ascii.h"
#include "base/netaddr.h"
#include "base/text.h"
#include "core/serverlist/routinglists.h"
#include "core/serverlist/routinglists_plain.h"

namespace calvimere::core {

namespace {

// One leading "*" and then one leading "." removed.
std::string_view bare(std::string_view s) {
  if (!s.empty() && s.front() == '*') s.remove_prefix(1);
  if (!s.empty() && s.front() == '.') s.remove_prefix(1);
  return s;
}

// Eight bytes at a time, byte k of the text at bits 8k to 8k + 7 (read little-endian: other machines take the plain
// path): each byte's answer is its high bit. The bytes must be below 0x80.
constexpr std::uint64_t byteOnes = 0x0101010101010101ULL, byteHighs = 0x8080808080808080ULL;
// The bytes from lo to hi.
constexpr std::uint64_t bytesIn(std::uint64_t w, unsigned lo, unsigned hi) {
  return (w + byteOnes * (0x80 - lo)) & ~(w + byteOnes * (0x7f - hi)) & byteHighs;
}

// Writes `s` ASCII-lower-cased to `out` (8 bytes of room past the name) and tells whether the result is a domain name,
// ^([a-z0-9_]([a-z0-9_-]*[a-z0-9_])?\.)+[a-z0-9-]{2,}$, with the name's hash, in one pass of eight bytes at a time.
bool lowerDomainName(std::string_view s, char* out, std::uint64_t& hash) {
  constexpr std::uint64_t k = 0xff51afd7ed558ccdULL;
  const std::size_t n = s.size();
  std::size_t label = 0;            // where the current label starts
  std::size_t afterUnderscore = 0;  // past the last "_"
  bool dotted = false;
  std::uint64_t h = 0x9e3779b97f4a7c15ULL ^ n;
  for (std::size_t i = 0; i < n; i += 8) {
    const std::size_t len = std::min<std::size_t>(8, n - i);
    std::uint64_t w = 0;
    if (len == 8) {
      std::memcpy(&w, s.data() + i, 8);
    } else if (n >= 8) {
      std::memcpy(&w, s.data() + n - 8, 8);  // the last eight bytes, shifted down to the tail
      w >>= 8 * (8 - len);
    } else {
      for (std::size_t j = 0; j < len; ++j) w |= std::uint64_t{static_cast<unsigned char>(s[i + j])} << (8 * j);
    }
    if ((w & byteHighs) != 0) return false;
    w |= bytesIn(w, 'A', 'Z') >> 2;
    std::memcpy(out + i, &w, 8);
    const std::uint64_t inName = len == 8 ? byteHighs : byteHighs & ((std::uint64_t{1} << (8 * len)) - 1);
    const std::uint64_t dots = bytesIn(w, '.', '.') & inName, underscores = bytesIn(w, '_', '_') & inName;
    const std::uint64_t allowed = bytesIn(w, 'a', 'z') | bytesIn(w, '0', '9') | bytesIn(w, '-', '-') | dots | underscores;
    if ((allowed & inName) != inName) return false;
    for (std::uint64_t d = dots; d != 0; d &= d - 1) {
      // A label before a dot: not empty, no "-" at either end ("-" is the same lower-cased).
      const std::size_t at = i + static_cast<std::size_t>(__builtin_ctzll(d) >> 3);
      if (at == label || s[label] == '-' || s[at - 1] == '-') return false;
      label = at + 1;
      dotted = true;
    }
    if (underscores != 0) afterUnderscore = i + static_cast<std::size_t>((63 - __builtin_clzll(underscores)) >> 3) + 1;
    h = (h ^ w) * k;
    h ^= h >> 29;
  }
  // The last label: two or more of a-z, 0-9 and "-".
  if (!dotted || n - label < 2 || afterUnderscore > label) return false;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  hash = h ^ (h >> 33);
  return true;
}

// The names kept so far, as an open-addressing table of positions in the result with part of each name's hash: no
// allocation per name.
class keptNames {
 public:
  keptNames(const std::vector<std::string>& kept, std::size_t most) : kept_(kept) {
    std::size_t size = 16;
    while (size < most + most / 2) size *= 2;
    slots_.resize(size);
  }
  void prefetch(std::uint64_t hash) const { __builtin_prefetch(&slots_[hash & (slots_.size() - 1)]); }
  // Records `name` with its hash, the result's next entry, unless it is there already; true when it is new.
  bool add(std::string_view name, std::uint64_t hash) {
    const auto tag = static_cast<std::uint32_t>(hash >> 32) | 1;  // 0 marks an empty slot
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      slot& s = slots_[i];
      if (s.tag == 0) {
        s = {tag, static_cast<std::uint32_t>(kept_.size())};
        return true;
      }
      if (s.tag == tag && kept_[s.index] == name) return false;
    }
  }

 private:
  struct slot {
    std::uint32_t tag = 0;
    std::uint32_t index = 0;
  };
  const std::vector<std::string>& kept_;
  std::vector<slot> slots_;
};

}  // namespace

// Each name is trimmed, lower-cased, checked and hashed in one pass into a buffer, and copied once into the result
// when it is kept; text outside ASCII is trimmed and lower-cased the Unicode way first. Names go to the table in
// small batches, their slots fetched ahead, as the table outgrows the nearest cache.
std::vector<std::string> cleanDomains(std::span<const std::string_view> in) {
  if constexpr (std::endian::native != std::endian::little) return cleanDomainsPlain(in);
  std::vector<std::string> out;
  out.reserve(in.size());
  keptNames kept(out, in.size());
  constexpr std::size_t batch = 16;
  struct pending {
    std::size_t at, size;
    std::uint64_t hash;
  };
  pending names[batch];
  std::size_t count = 0, used = 0;
  std::string buffer;
  std::string unicode;
  const auto flush = [&] {
    for (std::size_t j = 0; j < count; ++j) {
      const std::string_view name(buffer.data() + names[j].at, names[j].size);
      if (kept.add(name, names[j].hash)) out.emplace_back(name);
    }
    count = used = 0;
  };
  for (std::string_view entry : in) {
    std::string_view v;
    if (base::IsASCII(entry)) {
      v = bare(base::TrimSpace(entry));
    } else {
      unicode = base::ToLower(base::TrimSpace(entry));
      v = bare(unicode);
    }
    if (buffer.size() < used + v.size() + 8) buffer.resize(std::max(2 * buffer.size(), used + v.size() + 8));
    std::uint64_t hash = 0;
    if (!lowerDomainName(v, buffer.data() + used, hash)) continue;
    kept.prefetch(hash);
    names[count++] = {used, v.size(), hash};
    used += v.size();
    if (count == batch) flush();
  }
  flush();
  return out;
}

namespace {

// One decimal number of 1 to `most` digits without a leading zero, up to `limit`, at s[i]; -1 when there is none.
int smallNumber(std::string_view s, std::size_t& i, std::size_t most, int limit) {
  const std::size_t start = i;
  int n = 0;
  while (i < s.size() && i - start < most && base::ascii::IsDigit(s[i])) n = n * 10 + (s[i++] - '0');
  if (i == start || (i - start > 1 && s[start] == '0') || n > limit) return -1;
  return n;
}

// The canonical text of an IPv4 prefix, "a.b.c.d/n": at most 18 characters.
struct ipv4Text {
  char text[18];
  std::size_t size = 0;

  void decimal(unsigned n) {
    if (n >= 100) text[size++] = static_cast<char>('0' + n / 100);
    if (n >= 10) text[size++] = static_cast<char>('0' + n / 10 % 10);
    text[size++] = static_cast<char>('0' + n % 10);
  }
};

// An IPv4 address or prefix in the exact form that parseIP and parsePrefix take it ("a.b.c.d" or "a.b.c.d/n", dotted
// decimal without leading zeros), written masked and canonical into `out`. False for any other text, which the
// general path then judges.
bool cleanIPv4(std::string_view t, ipv4Text& out) {
  std::uint32_t addr = 0;
  std::size_t i = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0 && (i >= t.size() || t[i++] != '.')) return false;
    const int b = smallNumber(t, i, 3, 255);
    if (b < 0) return false;
    addr = addr << 8 | static_cast<std::uint32_t>(b);
  }
  int length = 32;
  const bool hasLength = i < t.size();
  if (hasLength) {
    if (t[i++] != '/') return false;
    length = smallNumber(t, i, 2, 32);
    if (length < 0 || i != t.size()) return false;
  }
  const auto masked = static_cast<std::uint32_t>(addr & ~((std::uint64_t{1} << (32 - length)) - 1));
  out.size = 0;
  if (masked == addr) {
    // Already canonical, as the form read has no leading zeros: the text as it is, "/32" added to an address.
    std::memcpy(out.text, t.data(), t.size());
    out.size = t.size();
    if (!hasLength) {
      std::memcpy(out.text + out.size, "/32", 3);
      out.size += 3;
    }
    return true;
  }
  for (int part = 0; part < 4; ++part) {
    out.decimal(masked >> (24 - 8 * part) & 0xff);
    out.text[out.size++] = part < 3 ? '.' : '/';
  }
  out.decimal(static_cast<unsigned>(length));
  return true;
}

}  // namespace

std::vector<std::string> cleanCIDRs(std::span<const std::string_view> in) {
  std::vector<std::string> out;
  out.reserve(in.size());
  ipv4Text v4;
  for (std::string_view entry : in) {
    // Most entries need no trimming: an IPv4 text read as it stands is the same read after trimming.
    if (cleanIPv4(entry, v4)) {
      out.emplace_back(v4.text, v4.size);
      continue;
    }
    const std::string_view t = base::TrimSpace(entry);
    if (cleanIPv4(t, v4)) {
      out.emplace_back(v4.text, v4.size);
    } else if (auto p = base::parsePrefix(t)) {
      const base::IPPrefix m = base::maskPrefix(*p);
      out.push_back(base::formatIP(m.addr) + "/" + std::to_string(m.length));
    } else if (auto a = base::parseIP(t)) {
      out.push_back(base::formatIP(*a) + "/" + std::to_string(a->bits()));
    }
  }
  return out;
}

}  // namespace calvimere::core
