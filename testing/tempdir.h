// A folder of the test's own under the system's temporary folder, removed with all it holds when it goes. Header
// only, so the tests of every package can use it without linking this folder's library. In a copy of the test program
// that runs a piece of the test (testing/copy.h), the folders the test makes are the ones the waiting test made, in
// the same order, and the copy leaves them alone.
//
//   calvimere::testing::TempDir dir("core");
//   std::ofstream(dir / "settings.json") << "{}";
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace calvimere::testing {

class TempDir {
 public:
  // The folder's name starts "calvimere-" and `name`.
  explicit TempDir(std::string_view name = "test") {
    const std::lock_guard<std::mutex> l(made().mu);
    Made& m = made();
    const std::size_t inTest = m.names.size() - m.testStart;
    if (inTest < m.adopted.size()) {
      // A copy's: the waiting test's folder (made again when that test has removed it).
      path_ = m.adopted[inTest];
      owned_ = false;
      if (::mkdir(path_.c_str(), 0700) != 0 && errno != EEXIST) std::abort();
    } else {
      std::string tmpl =
          (std::filesystem::temp_directory_path() / ("calvimere-" + std::string(name) + "-XXXXXX")).string();
      if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
      path_ = tmpl;
    }
    m.names.push_back(path_);
  }
  ~TempDir() {
    if (!owned_) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(std::string_view rel) const { return path_ + "/" + std::string(rel); }

  // A test starts: the folders made from now on are its own; `adopted` are the ones to take in their place.
  static void StartTest(std::vector<std::string> adopted) {
    const std::lock_guard<std::mutex> l(made().mu);
    made().testStart = made().names.size();
    made().adopted = std::move(adopted);
  }
  // The folders the running test has made, in order.
  static std::vector<std::string> OfThisTest() {
    const std::lock_guard<std::mutex> l(made().mu);
    return {made().names.begin() + static_cast<std::ptrdiff_t>(made().testStart), made().names.end()};
  }

 private:
  struct Made {
    std::mutex mu;
    std::vector<std::string> names;  // every folder made, in order
    std::size_t testStart = 0;       // where the running test's begin
    std::vector<std::string> adopted;
  };
  static Made& made() {
    static Made* m = new Made;  // never destroyed: folders may be made while the program ends
    return *m;
  }

  std::string path_;
  bool owned_ = true;
};

}  // namespace calvimere::testing
