// The writer of the built-in rule-set files: a source list (the engine's JSON source form, with the keys a list of
// domains or addresses uses) becomes a rule-set file of the engine's binary format, version 2. The same list always
// gives the same body; only the body is defined, the compressed bytes are zlib's.
//
//   auto file = rulesets::WriteRuleSet("geoip-telegram", jsonText);   // "SRS" 02, zlib stream
//   if (!file) die(file.error().text());   // "rules[0].ip_cidr[2]: invalid prefix \"1.2.3/8\""
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace calvimere::rulesets {

inline constexpr std::uint8_t writtenVersion = 2;

// One rule of a source list, each key as a list (a single text counts as a list of one).
struct SourceRule {
  std::vector<std::string> domain;
  std::vector<std::string> domainSuffix;
  std::vector<std::string> domainKeyword;
  std::vector<std::string> domainRegex;
  std::vector<std::string> ipCidr;
};

// {"version": N, "rules": [{"domain": [...], "domain_suffix": [...], "domain_keyword": [...], "domain_regex": [...],
// "ip_cidr": [...]}]}; any other key is refused. The version is read but the written one is always 2.
base::Result<std::vector<SourceRule>> ParseSource(std::string_view json);

// The body: one default rule per source rule, holding the domain matcher, keywords, regular expressions and the IP
// set in the engine's item order. Names must be lower-case ASCII; prefixes are IPv4 or IPv6, host bits ignored.
base::Result<std::string> EncodeBody(const std::vector<SourceRule>& rules);

// "SRS", the version, the body compressed by zlib at its best level.
std::string CompressRuleSet(std::string_view body);

// The file for the rule set `name` from its source list: "geoip-" names hold only address ranges, "geosite-" names
// only domains, suffixes, keywords and regular expressions.
base::Result<std::string> WriteRuleSet(std::string_view name, std::string_view json);

}  // namespace calvimere::rulesets
