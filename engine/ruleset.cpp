/*
 * Reads a rule-set file in stages: a size limit, the "SRS" magic, a version byte no newer than the
 * newest supported, and then one zlib stream inflated under a body limit. BodyReader then walks
 * the inflated body with a forward-only cursor, parsing every rule and item. It keeps nothing of
 * them except counts of top-level rules, domain-matcher keys and address ranges, which it writes
 * into the RuleSet. The primitive readers byte, uvarint and skip report running out by returning
 * false, and cut_ supplies the text for that failure. Each level prefixes its location, so an
 * error reads like "rules[0].ip_cidr: range 1: not above range 0".
 */
#include "engine/ruleset.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <new>

namespace calvimere::engine {
namespace {

// An empty where gives the reason alone, so an inner failure can be re-wrapped by its caller. For
// example, item returns "cut short" and defaultRule turns it into "rules[0].port: cut short".
base::Error fail(const std::string& where, const std::string& why) {
  return base::Error::New(where.empty() ? why : where + ": " + why);
}

// The whole zlib stream, its checksum included, and nothing after it.
base::Result<std::string> inflateBody(std::string_view stream, std::size_t limit) {
  // Zero-initialising leaves zalloc, zfree and opaque null, so zlib uses its default allocator,
  // and next_in and avail_in start empty as inflateInit expects.
  z_stream z{};
  if (inflateInit(&z) != Z_OK) throw std::bad_alloc();  // its only failure with this zlib is memory
  // Calls inflateEnd on every return path and on a thrown bad_alloc, so the zlib state is always
  // freed.
  struct End {
    z_stream* z;
    ~End() { inflateEnd(z); }
  } end{&z};
  std::size_t fed = 0;
  std::string body;
  char buf[16384];
  for (;;) {
    // avail_in is a uInt, so input is handed over in chunks of at most UINT_MAX bytes. A new chunk
    // is given only once zlib has used up the previous one, and fed counts what has been handed
    // over.
    if (z.avail_in == 0 && fed < stream.size()) {
      const std::size_t n = std::min<std::size_t>(stream.size() - fed, UINT_MAX);
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data() + fed));
      z.avail_in = static_cast<uInt>(n);
      fed += n;
    }
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    const int rc = inflate(&z, Z_NO_FLUSH);
    if (rc == Z_MEM_ERROR) throw std::bad_alloc();
    if (rc == Z_NEED_DICT) return fail("compressed body", "asks for a preset dictionary");
    if (rc == Z_DATA_ERROR) return fail("compressed body", z.msg != nullptr ? z.msg : "damaged");
    // Checks before appending and compares against the room left rather than the sum, which cannot
    // overflow because body.size() never exceeds limit. For example, with limit 87, a body of 80
    // and got 10, 10 > 7 fails.
    const std::size_t got = sizeof buf - z.avail_out;
    if (got > limit - body.size()) return fail("", "body larger than " + std::to_string(limit) + " bytes");
    body.append(buf, got);
    // The output of the final call is appended before the loop ends, so the last block of the body
    // is kept.
    if (rc == Z_STREAM_END) break;
    // Z_BUF_ERROR means no progress was possible. With all input handed over and no stream end,
    // the stream is truncated; otherwise the loop refills input or drains output and tries again.
    if (rc == Z_BUF_ERROR && z.avail_in == 0 && fed == stream.size()) return fail("compressed body", "cut short");
    if (rc != Z_OK && rc != Z_BUF_ERROR) return fail("compressed body", "zlib error " + std::to_string(rc));
  }
  // After the stream ends, bytes left in the current chunk or chunks never fed mean the file
  // continues past the zlib stream, which is refused.
  if (z.avail_in != 0 || fed != stream.size()) return fail("", "bytes after the compressed body");
  return body;
}

// How an item's bytes are laid out; item() picks its reading from this.
enum class Payload { u16s, texts, matcher, ipSet, u8s, none, interfaceAddresses, prefixes };

struct ItemType {
  const char* name;
  Payload payload;
};

// By item type byte.
constexpr ItemType itemTypes[] = {
    {"query_type", Payload::u16s},
    {"network", Payload::texts},
    {"domain", Payload::matcher},
    {"domain_keyword", Payload::texts},
    {"domain_regex", Payload::texts},
    {"source_ip_cidr", Payload::ipSet},
    {"ip_cidr", Payload::ipSet},
    {"source_port", Payload::u16s},
    {"source_port_range", Payload::texts},
    {"port", Payload::u16s},
    {"port_range", Payload::texts},
    {"process_name", Payload::texts},
    {"process_path", Payload::texts},
    {"package_name", Payload::texts},
    {"wifi_ssid", Payload::texts},
    {"wifi_bssid", Payload::texts},
    {"filter-list rules", Payload::matcher},
    {"process_path_regex", Payload::texts},
    {"network_type", Payload::u8s},
    {"network_is_expensive", Payload::none},
    {"network_is_constrained", Payload::none},
    {"network_interface_address", Payload::interfaceAddresses},
    {"default_interface_address", Payload::prefixes},
    {"package_name_regex", Payload::texts},
};
// Ends the item list of a default rule. It is far above every index into itemTypes, so it cannot
// be mistaken for an item type.
constexpr std::uint8_t endOfRule = 0xFF;

class BodyReader {
 public:
  // Holds limits and out by reference, so the reader must not outlive them; ReadRuleSet uses it
  // only as a temporary.
  BodyReader(std::string_view body, const RuleSetLimits& limits, RuleSet& out)
      : b_(body), limits_(limits), out_(out) {}

  // A uvarint count followed by that many rules; only these top-level rules are counted. Bytes
  // after the last rule are never examined.
  base::Result<void> Rules() {
    std::uint64_t count = 0;
    if (!uvarint(count)) return fail("", "rule count: " + cut_);
    for (std::uint64_t i = 0; i < count; ++i) {
      if (auto r = rule("rules[" + std::to_string(i) + "]", 0); !r) return r;
      ++out_.rules;
    }
    return base::Ok();
  }

 private:
  // Type 0 is a default rule. Type 1 is a logical rule made of a mode byte (0 or 1), a uvarint
  // count, that many nested rules and an invert byte whose value is not examined. depth counts
  // logical ancestors, so with nesting 2 the third logical level, at depth 2, is refused.
  base::Result<void> rule(const std::string& where, int depth) {
    std::uint8_t type = 0;
    if (!byte(type)) return fail(where, cut_);
    if (type == 0) return defaultRule(where);
    if (type != 1) return fail(where, "unknown rule type " + std::to_string(type));
    if (depth >= limits_.nesting) {
      return fail(where, "logical rules nested deeper than " + std::to_string(limits_.nesting));
    }
    std::uint8_t mode = 0;
    std::uint64_t count = 0;
    if (!byte(mode)) return fail(where, cut_);
    if (mode > 1) return fail(where, "unknown logical mode " + std::to_string(mode));
    if (!uvarint(count)) return fail(where, cut_);
    for (std::uint64_t i = 0; i < count; ++i) {
      if (auto r = rule(where + ".rules[" + std::to_string(i) + "]", depth + 1); !r) return r;
    }
    std::uint8_t invert = 0;
    if (!byte(invert)) return fail(where, cut_);
    return base::Ok();
  }

  // Reads items until the 0xFF end byte and then the invert byte. An item's error gains the rule's
  // location and the item type's name, for example "rules[0].domain: labels: 5 bytes for 6 edges".
  base::Result<void> defaultRule(const std::string& where) {
    for (;;) {
      std::uint8_t type = 0;
      if (!byte(type)) return fail(where, cut_);
      if (type == endOfRule) break;
      if (type >= std::size(itemTypes)) return fail(where, "unknown item type " + std::to_string(type));
      const ItemType& t = itemTypes[type];
      if (auto r = item(t.payload); !r) return fail(where + "." + t.name, r.error().text());
    }
    std::uint8_t invert = 0;
    if (!byte(invert)) return fail(where, cut_);
    return base::Ok();
  }

  // u16s and u8s are a uvarint count of 2-byte or 1-byte values, and texts is a count of
  // length-prefixed strings. Interface addresses are a count of entries, each a type byte followed
  // by a prefix list. none carries no bytes, and the rest are handed to helpers.
  base::Result<void> item(Payload p) {
    std::uint64_t n = 0;
    switch (p) {
      case Payload::u16s:
        if (!uvarint(n) || !skip(n, 2)) return fail("", cut_);
        return base::Ok();
      case Payload::u8s:
        if (!uvarint(n) || !skip(n, 1)) return fail("", cut_);
        return base::Ok();
      case Payload::texts:
        if (!uvarint(n)) return fail("", cut_);
        for (std::uint64_t i = 0; i < n; ++i) {
          std::uint64_t len = 0;
          if (!uvarint(len) || !skip(len, 1)) return fail("", cut_);
        }
        return base::Ok();
      case Payload::none:
        return base::Ok();
      case Payload::matcher:
        return matcher();
      case Payload::ipSet:
        return ipSet();
      case Payload::interfaceAddresses:
        if (!uvarint(n)) return fail("", cut_);
        for (std::uint64_t i = 0; i < n; ++i) {
          std::uint8_t interfaceType = 0;
          if (!byte(interfaceType)) return fail("", cut_);
          if (auto r = prefixes(); !r) return r;
        }
        return base::Ok();
      case Payload::prefixes:
        return prefixes();
    }
    // Reached only for a Payload value that matches none of the enumerators above.
    return fail("", "unknown payload");
  }

  // Leaves, bitmap and labels of the level-order trie. Checked as the engine checks them: counted up to its last 1
  // bit, the bitmap holds one more 1 (one per node) than 0s (one per edge), and labels one byte per edge.
  base::Result<void> matcher() {
    // A leading byte of the matcher that is read but not examined.
    std::uint8_t skipped = 0;
    if (!byte(skipped)) return fail("", cut_);
    std::uint64_t leafWords = 0;
    if (!uvarint(leafWords)) return fail("leaves", cut_);
    // The view is taken before skip, with its length capped at the whole words left, so substr
    // stays inside the body even when leafWords is too large. skip then reports the cut.
    const std::string_view leaves = b_.substr(at_, std::min<std::uint64_t>(leafWords, left() / 8) * 8);
    if (!skip(leafWords, 8)) return fail("leaves", cut_);
    std::uint64_t bitmapWords = 0;
    if (!uvarint(bitmapWords)) return fail("bitmap", cut_);
    const std::string_view bitmap = b_.substr(at_, std::min<std::uint64_t>(bitmapWords, left() / 8) * 8);
    if (!skip(bitmapWords, 8)) return fail("bitmap", cut_);
    std::uint64_t labels = 0;
    if (!uvarint(labels) || !skip(labels, 1)) return fail("labels", cut_);

    // zerosBeforeLastOne ignores zeros after the last 1 bit, which only pad out the final word.
    // For example, bits 1,0,1,0,1,0,0 give 3 nodes, 2 edges and require 2 label bytes, while
    // 1,1,0,1 gives 3 nodes for 1 edge and is refused.
    std::uint64_t ones = 0, zeros = 0, zerosBeforeLastOne = 0;
    forEachBit(bitmap, [&](std::uint64_t, bool one) {
      if (one) {
        ++ones;
        zerosBeforeLastOne = zeros;
      } else {
        ++zeros;
      }
    });
    // Also covers an empty bitmap or all-zero words, where no bit ever sets ones.
    if (ones == 0) return fail("", "empty domain matcher");
    if (ones != zerosBeforeLastOne + 1) {
      return fail("bitmap", std::to_string(ones) + " nodes for " + std::to_string(zerosBeforeLastOne) + " edges");
    }
    if (labels != zerosBeforeLastOne) {
      return fail("labels", std::to_string(labels) + " bytes for " + std::to_string(zerosBeforeLastOne) + " edges");
    }
    // A leaf bit counts as a key only if its index names an existing node, so set bits at or past
    // ones are ignored.
    forEachBit(leaves, [&](std::uint64_t k, bool one) {
      if (one && k < ones) ++out_.domainKeys;
    });
    return base::Ok();
  }

  // Ranges of one length ascend and do not overlap, the 4-byte ones before the 16-byte ones.
  base::Result<void> ipSet() {
    std::uint8_t setVersion = 0;
    if (!byte(setVersion)) return fail("", cut_);
    if (setVersion != 1) return fail("", "unknown IP set version " + std::to_string(setVersion));
    std::uint64_t count = 0;
    for (int i = 0; i < 8; ++i) {
      std::uint8_t c = 0;
      if (!byte(c)) return fail("range count", cut_);
      count = count << 8 | c;
    }
    std::string_view prevLast;
    for (std::uint64_t i = 0; i < count; ++i) {
      const std::string where = "range " + std::to_string(i);
      std::string_view first, last;
      if (auto r = address(first); !r) return fail(where, r.error().text());
      if (auto r = address(last); !r) return fail(where, r.error().text());
      if (first.size() != last.size()) return fail(where, "addresses of two lengths");
      // Equal-length string_views compare byte by byte as unsigned char, which is the numeric
      // order of big-endian addresses.
      if (first > last) return fail(where, "first address above the last");
      // A range is in order if it is the first one, if it moves from 4-byte to 16-byte addresses,
      // or if its first address is strictly above the previous last. Touching ranges therefore
      // pass, but a range starting on the previous range's last address, or a 4-byte range after a
      // 16-byte one, fails. prevLast is empty only before the first range, since every address has
      // 4 or 16 bytes.
      const bool above = prevLast.empty() || first.size() > prevLast.size() ||
                         (first.size() == prevLast.size() && first > prevLast);
      if (!above) return fail(where, "not above range " + std::to_string(i - 1));
      prevLast = last;
      ++out_.ranges;
    }
    return base::Ok();
  }

  // A uvarint count of entries, each an address followed by a prefix length that may not exceed
  // the address's bits: 32 for 4 bytes and 128 for 16.
  base::Result<void> prefixes() {
    std::uint64_t n = 0;
    if (!uvarint(n)) return fail("", cut_);
    for (std::uint64_t i = 0; i < n; ++i) {
      std::string_view a;
      std::uint8_t bits = 0;
      if (auto r = address(a); !r) return r;
      if (!byte(bits)) return fail("", cut_);
      if (bits > a.size() * 8) return fail("", "prefix length " + std::to_string(bits));
    }
    return base::Ok();
  }

  // uvarint 4 or 16, then the address bytes.
  base::Result<void> address(std::string_view& out) {
    std::uint64_t len = 0;
    if (!uvarint(len)) return fail("", cut_);
    if (len != 4 && len != 16) return fail("", "address length " + std::to_string(len));
    if (left() < len) return fail("", cut_);
    out = b_.substr(at_, len);
    at_ += len;
    return base::Ok();
  }

  // Bit k is bit k % 64 of the big-endian 64-bit word k / 64.
  template <class F>
  static void forEachBit(std::string_view words, F&& f) {
    // A trailing part-word of fewer than 8 bytes is skipped.
    for (std::size_t w = 0; w + 8 <= words.size(); w += 8) {
      std::uint64_t word = 0;
      for (std::size_t i = 0; i < 8; ++i) word = word << 8 | static_cast<unsigned char>(words[w + i]);
      // Bit 0 is the least significant bit of the word, which is the low bit of its last byte. For
      // example, bit 0 of the second word has index 64.
      for (unsigned bit = 0; bit < 64; ++bit) f(w / 8 * 64 + bit, (word >> bit & 1) != 0);
    }
  }

  std::size_t left() const { return b_.size() - at_; }

  // Leaves cut_ as it is, so a read past the end is reported as "cut short".
  bool byte(std::uint8_t& out) {
    if (at_ >= b_.size()) return false;
    out = static_cast<unsigned char>(b_[at_++]);
    return true;
  }

  // Seven bits a byte, least significant first; at most 10 bytes and 64 bits.
  bool uvarint(std::uint64_t& out) {
    out = 0;
    for (unsigned shift = 0; shift < 70; shift += 7) {
      std::uint8_t c = 0;
      if (!byte(c)) return false;
      if (shift == 63 && c > 1) break;
      out |= std::uint64_t{c & 0x7Fu} << shift;
      if ((c & 0x80) == 0) return true;
    }
    cut_ = "a number longer than 64 bits";
    return false;
  }

  // Dividing the bytes left instead of multiplying count avoids overflow; size is 1, 2 or 8 at
  // every call. For example, with 5 bytes left and size 2, a count of 3 fails.
  bool skip(std::uint64_t count, std::uint64_t size) {
    if (count > left() / size) return false;
    at_ += count * size;
    return true;
  }

  std::string_view b_;
  std::size_t at_ = 0;
  const RuleSetLimits& limits_;
  RuleSet& out_;
  // Why the last primitive read failed; set aside only for an over-long number.
  std::string cut_ = "cut short";
};

}  // namespace

// Checks run cheapest first: file size, magic, version byte, version ceiling, inflating, and then
// the body walk. Every version up to the newest is accepted, including 0. A file shorter than the
// magic compares unequal, so an empty file is reported as not a rule-set file.
base::Result<RuleSet> ReadRuleSet(std::string_view file, const RuleSetLimits& limits) {
  if (file.size() > limits.fileBytes) return fail("", "larger than " + std::to_string(limits.fileBytes) + " bytes");
  if (file.substr(0, ruleSetMagic.size()) != ruleSetMagic) {
    return fail("", "not a rule-set file (it does not begin with \"SRS\")");
  }
  if (file.size() < ruleSetMagic.size() + 1) return fail("", "cut short before the version");
  RuleSet set;
  set.version = static_cast<unsigned char>(file[ruleSetMagic.size()]);
  if (set.version > ruleSetNewestVersion) {
    return fail("", "version " + std::to_string(set.version) + " is newer than " +
                        std::to_string(ruleSetNewestVersion) + ", the newest this engine reads");
  }
  auto body = inflateBody(file.substr(ruleSetMagic.size() + 1), limits.bodyBytes);
  if (!body) return body.error();
  // The reader is built after the move because it views set.body. The views must point into the
  // string that stays in set, and the counts go into the same set.
  set.body = std::move(*body);
  if (auto r = BodyReader(set.body, limits, set).Rules(); !r) return r.error();
  return set;
}

}  // namespace calvimere::engine
