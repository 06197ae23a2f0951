#include "core/serverlist.h"

namespace calvimere::core {

std::optional<ServerListData> OpenServerList(std::string_view, std::string_view, std::string_view) {
  return std::nullopt;
}
std::optional<ServerListData> readServerListPayload(std::string_view) { return std::nullopt; }
std::optional<std::vector<std::string>> cleanDomains(const std::optional<std::vector<std::string>>& in) { return in; }
std::optional<std::vector<std::string>> cleanCIDRs(const std::optional<std::vector<std::string>>& in) { return in; }
bool hostIsIP(std::string_view) { return false; }

}  // namespace calvimere::core
