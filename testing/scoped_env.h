// Environment variables set (or removed) for one test, their old values put back when it goes. Header-only, so that
// the tests of every package can use it.
//
//   testing::ScopedEnv path("PATH", bin);          // set
//   testing::ScopedEnv image("APPIMAGE", nullptr); // removed
//   testing::ScopedEnv proxies({{"https_proxy", url}, {"all_proxy", std::nullopt}});
#pragma once

#include <stdlib.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace calvimere::testing {

class ScopedEnv {
 public:
  using Values = std::vector<std::pair<std::string, std::optional<std::string>>>;

  // Each name set to its value, or removed when it has none.
  explicit ScopedEnv(const Values& vars) {
    for (const auto& [name, value] : vars) {
      const char* old = ::getenv(name.c_str());
      saved_.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
      put(name, value);
    }
  }
  ScopedEnv(const std::string& name, std::optional<std::string> value) : ScopedEnv(Values{{name, std::move(value)}}) {}
  // A null `value` removes the variable.
  ScopedEnv(const std::string& name, const char* value)
      : ScopedEnv(name, value != nullptr ? std::optional<std::string>(value) : std::nullopt) {}
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) put(it->first, it->second);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  static void put(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  Values saved_;
};

}  // namespace calvimere::testing
