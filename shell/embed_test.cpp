// The files that calvimere_embed (cmake/Embed.cmake) builds into a program are the folder's bytes, byte for byte.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "calvimere_shell_testapp_files.h"

namespace calvimere::shell {
namespace {

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::string out;
  std::getline(in, out, '\0');
  if (!in.eof()) {  // a file holding NUL bytes: read the rest too
    char c;
    out += '\0';
    while (in.get(c)) out += c;
  }
  return out;
}

TEST(EmbedTest, FilesAreTheFolderAndTheGeneratedBindings) {
  std::vector<std::string> paths;
  for (const auto& f : calvimere_shell_testapp_files()) {
    paths.emplace_back(f.path);
    std::filesystem::path source = f.path.rfind("bindings/", 0) == 0
                                       ? std::filesystem::path(CALVIMERE_SHELL_TESTAPP_BINDINGS) / f.path.substr(9)
                                       : std::filesystem::path(CALVIMERE_SHELL_TESTAPP_PAGE) / f.path;
    EXPECT_EQ(f.data, slurp(source)) << f.path;
  }
  EXPECT_EQ(paths, (std::vector<std::string>{"bindings/App.d.ts", "bindings/App.js", "bindings/models.ts", "icon.png",
                                             "index.html", "style.css", "test.js"}));
}

}  // namespace
}  // namespace calvimere::shell
