// Cleaning the routing lists of the server list, and the address check of its account servers.
//
//   cleanDomains(Strings{" *.Example.COM", "example.com", "x"}) == Strings{"example.com"}
//   cleanCIDRs(Strings{"10.1.2.3/8", "192.0.2.1"}) == Strings{"10.0.0.0/8", "192.0.2.1/32"}
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace calvimere::core {

// Trimmed, lower-cased, one leading "*" and then one leading "." removed, kept when it is a domain name
// (^([a-z0-9_]([a-z0-9_-]*[a-z0-9_])?\.)+[a-z0-9-]{2,}$), first appearance only. Absent only when the input is absent.
std::optional<std::vector<std::string>> cleanDomains(const std::optional<std::vector<std::string>>& in);
std::vector<std::string> cleanDomains(std::span<const std::string_view> in);

// Trimmed; prefixes masked to their length and addresses as full-length prefixes, in canonical text; others dropped.
// Duplicates stay.
std::optional<std::vector<std::string>> cleanCIDRs(const std::optional<std::vector<std::string>>& in);
std::vector<std::string> cleanCIDRs(std::span<const std::string_view> in);

// Whether an "https://host[:port]/..." address names its host by an IPv4 or IPv6 address.
bool hostIsIP(std::string_view address);

}  // namespace calvimere::core
