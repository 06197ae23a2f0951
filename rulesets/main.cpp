// Writes DATA/<name>.srs for every SOURCES/<name>.json (rulesets/make-samples runs it).
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "rulesets/writer.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: " << argv[0] << " SOURCES DATA\n";
    return 2;
  }
  std::vector<fs::path> sources;
  // Only entries ending in .json are taken, and every other entry in SOURCES is skipped.
  for (const fs::directory_entry& e : fs::directory_iterator(argv[1])) {
    if (e.path().extension() == ".json") sources.push_back(e.path());
  }
  // directory_iterator's order is unspecified, so sorting fixes both the output order and which
  // bad file stops the run.
  std::sort(sources.begin(), sources.end());
  for (const fs::path& src : sources) {
    std::ifstream in(src, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    // The input stream's failbit is set when the file could not be opened, so this catches an
    // unreadable source.
    if (!in) {
      std::cerr << src.string() << ": cannot be read\n";
      return 1;
    }
    // stem drops ".json", so geoip-cn.json gives geoip-cn, whose prefix then selects the geoip
    // checks in WriteRuleSet.
    const std::string name = src.stem().string();
    auto file = calvimere::rulesets::WriteRuleSet(name, text.str());
    if (!file) {
      std::cerr << src.string() << ": " << file.error().text() << "\n";
      return 1;
    }
    const fs::path out = fs::path(argv[2]) / (name + ".srs");
    std::ofstream o(out, std::ios::binary | std::ios::trunc);
    o << *file;
    o.close();
    // Checking after close also catches a failure to flush the buffered bytes, not only a failure
    // to open.
    if (!o) {
      std::cerr << out.string() << ": cannot be written\n";
      return 1;
    }
    std::cout << name << ".srs: " << file->size() << " bytes\n";
  }
  return 0;
}
