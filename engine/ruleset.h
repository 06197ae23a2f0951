// The reader of the engine's binary rule-set files (".srs"): "SRS", a version byte, one zlib stream holding the
// body, the body's rules with every item read, the domain matcher's arrays and the address ranges checked as the
// engine checks them. Nothing of a file that fails is used; the error says where and why.
//
//   auto set = engine::ReadRuleSet(bytes);   // "rules[0].ip_cidr: range 3 overlaps range 2"
//   if (!set) return set.error();
//   set->body;                               // the uncompressed body
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace calvimere::engine {

inline constexpr std::string_view ruleSetMagic = "SRS";
// The newest format version the engine reads; a higher one is refused.
inline constexpr std::uint8_t ruleSetNewestVersion = 5;

struct RuleSetLimits {
  std::size_t fileBytes = std::size_t{16} << 20;  // the file as read
  std::size_t bodyBytes = std::size_t{64} << 20;  // the body once inflated
  int nesting = 32;                               // logical rules within logical rules
};

struct RuleSet {
  std::uint8_t version = 0;
  std::string body;
  std::size_t rules = 0;       // top-level rules
  std::size_t domainKeys = 0;  // keys of every domain matcher
  std::size_t ranges = 0;      // address ranges of every IP set
};

base::Result<RuleSet> ReadRuleSet(std::string_view file, const RuleSetLimits& limits = {});

}  // namespace calvimere::engine
