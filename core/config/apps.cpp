#include "core/config/apps.h"

#include <algorithm>
#include <unordered_set>

#include "base/text.h"
#include "calvimere/build_settings.h"

namespace calvimere::core {
namespace {

template <class List>
std::vector<std::string> toVector(const List& list) {
  return std::vector<std::string>(list.begin(), list.end());
}

}  // namespace

const std::vector<std::string>& ChinaApps() {
  static const std::vector<std::string> list = toVector(build::chinaApps);
  return list;
}

const std::vector<std::string>& GameApps() {
  static const std::vector<std::string> list = toVector(build::gameApps);
  return list;
}

std::string AutoRule(std::string_view name) {
  for (std::string_view app : build::chinaApps) {
    if (base::EqualFoldASCII(app, name)) return "china";
  }
  for (std::string_view app : build::gameApps) {
    if (base::EqualFoldASCII(app, name)) return "game";
  }
  return "";
}

std::vector<std::string> cleanNames(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& raw : names) {
    std::string_view name = base::TrimSpace(raw);
    if (name.empty()) continue;
    if (!seen.insert(base::ToLower(name)).second) continue;
    out.emplace_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> minus(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::unordered_set<std::string> drop;
  for (const auto& name : b) drop.insert(base::ToLower(name));
  std::vector<std::string> out;
  for (const auto& name : a) {
    if (!drop.contains(base::ToLower(name))) out.push_back(name);
  }
  return out;
}

std::vector<std::string> unionNames(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::vector<std::string> joined = a;
  joined.insert(joined.end(), b.begin(), b.end());
  return cleanNames(joined);
}

}  // namespace calvimere::core
