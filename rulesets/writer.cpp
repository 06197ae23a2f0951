#include "rulesets/writer.h"

#include <zlib.h>

#include <algorithm>
#include <new>
#include <optional>
#include <set>

#include "base/json.h"
#include "base/netaddr.h"
#include "base/text.h"

namespace calvimere::rulesets {
namespace {

using base::json::Value;

// Item type bytes, written in this order within a rule.
constexpr char itemDomain = 2, itemKeyword = 3, itemRegex = 4, itemIPCIDR = 6;
constexpr char endOfRule = static_cast<char>(0xFF);
constexpr char rootLabel = '\n';    // the name, or anything ending in "." and the name
constexpr char prefixLabel = '\r';  // anything ending in the name

void uvarint(std::string& out, std::uint64_t v) {
  for (; v >= 0x80; v >>= 7) out += static_cast<char>(v | 0x80);
  out += static_cast<char>(v);
}

void u64(std::string& out, std::uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>(v >> shift);
}

void texts(std::string& out, char type, const std::vector<std::string>& list) {
  if (list.empty()) return;
  out += type;
  uvarint(out, list.size());
  for (const std::string& s : list) {
    uvarint(out, s.size());
    out += s;
  }
}

// Bit k is bit k % 64 of word k / 64; words as u64 big-endian, only as many as the bits need.
void bits(std::string& out, const std::vector<bool>& b) {
  const std::size_t words = (b.size() + 63) / 64;
  uvarint(out, words);
  for (std::size_t w = 0; w < words; ++w) {
    std::uint64_t word = 0;
    for (std::size_t i = 0; i < 64 && w * 64 + i < b.size(); ++i) {
      if (b[w * 64 + i]) word |= std::uint64_t{1} << i;
    }
    u64(out, word);
  }
}

// The keys in a level-order trie: node i ends a key when leaves bit i is set; each node's child edges are 0 bits of
// the bitmap followed by one 1 bit, the k-th edge leading to node k + 1 with label byte k.
void matcher(std::string& out, std::vector<std::string> keys) {
  if (keys.empty()) return;
  std::sort(keys.begin(), keys.end());
  struct Entry {
    std::size_t begin, end, depth;
  };
  std::vector<Entry> queue{{0, keys.size(), 0}};
  std::vector<bool> leaves, bitmap;
  std::string labels;
  for (std::size_t i = 0; i < queue.size(); ++i) {
    Entry e = queue[i];
    leaves.push_back(keys[e.begin].size() == e.depth);
    if (leaves.back()) ++e.begin;
    for (std::size_t run = e.begin; run < e.end;) {
      const char label = keys[run][e.depth];
      std::size_t end = run + 1;
      while (end < e.end && keys[end][e.depth] == label) ++end;
      queue.push_back({run, end, e.depth + 1});
      labels += label;
      bitmap.push_back(false);
      run = end;
    }
    bitmap.push_back(true);
  }
  out += itemDomain;
  out += '\0';
  bits(out, leaves);
  bits(out, bitmap);
  uvarint(out, labels.size());
  out += labels;
}

// Suffixes first, then domains; a domain that is also a suffix string is left to the suffix. Reversed so that the
// trie shares name endings (byte reversal, as names are ASCII).
std::vector<std::string> domainKeys(const SourceRule& r) {
  std::set<std::string_view> seen;
  std::vector<std::string> keys;
  for (const std::string& s : r.domainSuffix) {
    if (!seen.insert(s).second) continue;
    keys.push_back((s.starts_with('.') ? prefixLabel : rootLabel) + s);
  }
  for (const std::string& d : r.domain) {
    if (seen.insert(d).second) keys.push_back(d);
  }
  for (std::string& k : keys) std::reverse(k.begin(), k.end());
  return keys;
}

struct Range {
  std::string first, last;  // 4 or 16 bytes, big-endian
};

// A prefix, or a bare address standing for itself alone; a zone names no range.
base::Result<Range> parsePrefix(const std::string& text) {
  std::optional<base::IPPrefix> p = base::parsePrefix(text);
  if (!p) {
    if (auto a = base::parseIP(text); a && a->zone.empty()) p = base::IPPrefix{*a, a->bits()};
  }
  if (!p) return base::Error::New("invalid prefix " + base::Quote(text));
  const std::string raw(reinterpret_cast<const char*>(p->addr.bytes.data()), p->addr.v6 ? 16 : 4);
  Range r{raw, raw};
  for (auto i = static_cast<std::size_t>(p->length); i < raw.size() * 8; ++i) {
    const auto mask = static_cast<char>(0x80 >> (i % 8));
    r.first[i / 8] = static_cast<char>(r.first[i / 8] & ~mask);
    r.last[i / 8] = static_cast<char>(r.last[i / 8] | mask);
  }
  return r;
}

// True when `next` begins at or before the address after `last`.
bool touches(const std::string& last, const std::string& next) {
  std::string after = last;
  for (std::size_t i = after.size(); i-- > 0;) {
    if (++after[i] != 0) return next <= after;
  }
  return true;  // `last` is the highest address: everything after it overlaps
}

// IPv4 ranges then IPv6 ranges, each family ascending with overlapping and touching ranges merged.
base::Result<void> ipSet(std::string& out, const std::vector<std::string>& prefixes, const std::string& where) {
  if (prefixes.empty()) return base::Ok();
  std::vector<Range> ranges;
  for (std::size_t i = 0; i < prefixes.size(); ++i) {
    auto r = parsePrefix(prefixes[i]);
    if (!r) return base::Error::New(where + "[" + std::to_string(i) + "]: " + r.error().text());
    ranges.push_back(std::move(*r));
  }
  std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) {
    return a.first.size() != b.first.size() ? a.first.size() < b.first.size() : a.first < b.first;
  });
  std::vector<Range> merged;
  for (Range& r : ranges) {
    if (!merged.empty() && merged.back().last.size() == r.first.size() && touches(merged.back().last, r.first)) {
      merged.back().last = std::max(merged.back().last, r.last);
    } else {
      merged.push_back(std::move(r));
    }
  }
  out += itemIPCIDR;
  out += '\x01';
  u64(out, merged.size());
  for (const Range& r : merged) {
    for (const std::string* a : {&r.first, &r.last}) {
      uvarint(out, a->size());
      out += *a;
    }
  }
  return base::Ok();
}

// The engine lower-cases the names it matches, so a name in any other form would be stored but never match.
base::Result<void> checkNames(const std::vector<std::string>& names, const std::string& where) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string& n = names[i];
    const bool ok = !n.empty() && std::all_of(n.begin(), n.end(), [](char c) {
      return c > ' ' && c < 0x7F && !(c >= 'A' && c <= 'Z');
    });
    if (!ok) {
      return base::Error::New(where + "[" + std::to_string(i) + "]: " + base::Quote(n) +
                              " is not a lower-case ASCII name");
    }
  }
  return base::Ok();
}

base::Result<std::vector<std::string>> textList(const Value& v, const std::string& where) {
  if (v.is_string() && !v.get_ref<const std::string&>().empty()) return std::vector<std::string>{v.get<std::string>()};
  if (!v.is_array()) return base::Error::New(where + ": not a non-empty text or a list of them");
  std::vector<std::string> out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (!v[i].is_string() || v[i].get_ref<const std::string&>().empty()) {
      return base::Error::New(where + "[" + std::to_string(i) + "]: not a non-empty text");
    }
    out.push_back(v[i].get<std::string>());
  }
  return out;
}

}  // namespace

base::Result<std::vector<SourceRule>> ParseSource(std::string_view json) {
  auto tree = base::json::Parse(json);
  if (!tree) return tree.error();
  const Value& doc = tree->value();
  if (!doc.is_object()) return base::Error::New("the source is not an object");
  for (const auto& [key, v] : doc.items()) {
    if (key == "version") {
      if (!v.is_number_unsigned() || v.get<std::uint64_t>() == 0) return base::Error::New("version: not a version");
    } else if (key != "rules") {
      return base::Error::New(base::Quote(key) + " is not a key of a source list");
    }
  }
  if (!doc.contains("rules") || !doc["rules"].is_array() || doc["rules"].empty()) {
    return base::Error::New("rules: not a list of rules");
  }
  std::vector<SourceRule> rules;
  for (std::size_t i = 0; i < doc["rules"].size(); ++i) {
    const Value& r = doc["rules"][i];
    const std::string where = "rules[" + std::to_string(i) + "]";
    if (!r.is_object() || r.empty()) return base::Error::New(where + ": not a rule with keys");
    SourceRule rule;
    for (const auto& [key, v] : r.items()) {
      std::vector<std::string>* field = key == "domain"           ? &rule.domain
                                        : key == "domain_suffix"  ? &rule.domainSuffix
                                        : key == "domain_keyword" ? &rule.domainKeyword
                                        : key == "domain_regex"   ? &rule.domainRegex
                                        : key == "ip_cidr"        ? &rule.ipCidr
                                                                  : nullptr;
      if (field == nullptr) {
        return base::Error::New(where + ": " + base::Quote(key) + " is not a key this writer writes");
      }
      auto list = textList(v, where + "." + key);
      if (!list) return list.error();
      *field = std::move(*list);
    }
    rules.push_back(std::move(rule));
  }
  return rules;
}

base::Result<std::string> EncodeBody(const std::vector<SourceRule>& rules) {
  std::string out;
  uvarint(out, rules.size());
  for (std::size_t i = 0; i < rules.size(); ++i) {
    const SourceRule& r = rules[i];
    const std::string where = "rules[" + std::to_string(i) + "]";
    if (auto ok = checkNames(r.domain, where + ".domain"); !ok) return ok.error();
    if (auto ok = checkNames(r.domainSuffix, where + ".domain_suffix"); !ok) return ok.error();
    const std::size_t start = out.size();
    out += '\0';  // a default rule
    matcher(out, domainKeys(r));
    texts(out, itemKeyword, r.domainKeyword);
    texts(out, itemRegex, r.domainRegex);
    if (auto ok = ipSet(out, r.ipCidr, where + ".ip_cidr"); !ok) return ok.error();
    if (out.size() == start + 1) return base::Error::New(where + ": holds nothing");
    out += endOfRule;
    out += '\0';  // not inverted
  }
  return out;
}

std::string CompressRuleSet(std::string_view body) {
  uLongf size = compressBound(body.size());
  std::string out(4 + size, '\0');
  out[0] = 'S';
  out[1] = 'R';
  out[2] = 'S';
  out[3] = static_cast<char>(writtenVersion);
  const int rc = compress2(reinterpret_cast<Bytef*>(out.data() + 4), &size,
                           reinterpret_cast<const Bytef*>(body.data()), body.size(), Z_BEST_COMPRESSION);
  if (rc != Z_OK) throw std::bad_alloc();  // the bound always fits, so only memory can fail
  out.resize(4 + size);
  return out;
}

base::Result<std::string> WriteRuleSet(std::string_view name, std::string_view json) {
  auto rules = ParseSource(json);
  if (!rules) return rules.error();
  const bool addresses = name.starts_with("geoip-");
  if (!addresses && !name.starts_with("geosite-")) {
    return base::Error::New(base::Quote(name) + ": the name starts with neither \"geoip-\" nor \"geosite-\"");
  }
  for (std::size_t i = 0; i < rules->size(); ++i) {
    const SourceRule& r = (*rules)[i];
    const bool names = !r.domain.empty() || !r.domainSuffix.empty() || !r.domainKeyword.empty() ||
                       !r.domainRegex.empty();
    if (addresses ? names : !r.ipCidr.empty()) {
      return base::Error::New("rules[" + std::to_string(i) + "]: a " + (addresses ? "geoip" : "geosite") +
                              " list holds only " + (addresses ? "address ranges" : "names"));
    }
  }
  auto body = EncodeBody(*rules);
  if (!body) return body.error();
  return CompressRuleSet(*body);
}

}  // namespace calvimere::rulesets
