// The routing-list cleaning rules as they read: the references that the fast cleaners of routinglists.h answer
// exactly as, for the cleaners themselves, their tests and the fuzz target. Not for other callers.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace calvimere::core {

// The rule of cleanDomains as it reads.
std::vector<std::string> cleanDomainsPlain(std::span<const std::string_view> in);

// The rule of cleanCIDRs as it reads.
std::vector<std::string> cleanCIDRsPlain(std::span<const std::string_view> in);

}  // namespace calvimere::core
