// Program routing lists: the built-in Chinese programs (sent direct) and games (sent through the VPN), the rule that
// tells the screens which list a program is on, and the list operations the engine document combines them with.
//
//   AutoRule("STEAM.EXE") == "game";
//   auto always = cleanNames(state.AlwaysVPN.value_or({}));
//   auto never = minus(cleanNames(state.NeverVPN.value_or({})), always);
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace calvimere::core {

// The built-in lists, in their build-time order.
const std::vector<std::string>& ChinaApps();
const std::vector<std::string>& GameApps();

// "china" or "game" when `name` equals a built-in name with A-Z folded (nothing else folded, nothing trimmed); else "".
std::string AutoRule(std::string_view name);

// Trimmed, empty ones dropped, the first of names equal in lower case kept, sorted by bytes.
std::vector<std::string> cleanNames(const std::vector<std::string>& names);
// The names of `a` (unchanged, in order) whose lower-case form is not that of a name of `b`.
std::vector<std::string> minus(const std::vector<std::string>& a, const std::vector<std::string>& b);
// cleanNames of the names of `a` followed by those of `b`, so a form in `a` wins over one in `b` that differs only
// in case.
std::vector<std::string> unionNames(const std::vector<std::string>& a, const std::vector<std::string>& b);

}  // namespace calvimere::core
