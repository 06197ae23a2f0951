// Test-only pieces of the platform tests: a temporary folder that removes itself, small files, fake programs first on
// PATH and a wait for a file that a background program writes.
//
//   platform::testing::Sandbox box;
//   box.fake("notify-send", "printf '%s\\n' \"$@\" > " + box.path + "/args");
//   platform::Notify("t", "b");
//   std::string args = box.waitFor(box.path + "/args");
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "testing/tempdir.h"

namespace calvimere::platform::testing {

inline void writeFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  ::chmod(path.c_str(), mode);
}

inline std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// A temporary folder with a "bin" folder put first on PATH for the test's life.
class Sandbox {
 public:
  Sandbox() {
    bin = path + "/bin";
    std::filesystem::create_directories(bin);
    const char* old = ::getenv("PATH");
    oldPath_ = old != nullptr ? old : "";
    ::setenv("PATH", (bin + ":/usr/bin:/bin").c_str(), 1);
  }
  ~Sandbox() { ::setenv("PATH", oldPath_.c_str(), 1); }
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  // A shell script named `name` in bin.
  void fake(const std::string& name, const std::string& body) const {
    writeFile(bin + "/" + name, "#!/bin/sh\n" + body + "\n", 0755);
  }
  // Only bin on PATH, so that the system's own programs of the same names are not found.
  void onlyFakes() const { ::setenv("PATH", bin.c_str(), 1); }

  // The file's text once it exists and its writer is done (writers rename a finished file into place).
  static std::optional<std::string> waitFor(const std::string& file,
                                            std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (auto text = readFile(file)) return text;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  }

 private:
  calvimere::testing::TempDir dir_{"platform"};

 public:
  const std::string path = dir_.path();
  std::string bin;

 private:
  std::string oldPath_;
};

// A recording script body: writes its arguments, one a line, to `file` through a rename, so readers never see half.
inline std::string recordArgs(const std::string& file) {
  return "printf '%s\\n' \"$@\" > '" + file + ".tmp' && /bin/mv '" + file + ".tmp' '" + file + "'";
}

}  // namespace calvimere::platform::testing
