// A folder of the test's own under the system's temporary folder, removed with all it holds when it goes. Header
// only, so the tests of every package can use it without linking this folder's library.
//
//   calvimere::testing::TempDir dir("core");
//   std::ofstream(dir / "settings.json") << "{}";
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace calvimere::testing {

class TempDir {
 public:
  // The folder's name starts "calvimere-" and `name`.
  explicit TempDir(std::string_view name = "test") {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / ("calvimere-" + std::string(name) + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(std::string_view rel) const { return path_ + "/" + std::string(rel); }

 private:
  std::string path_;
};

}  // namespace calvimere::testing
