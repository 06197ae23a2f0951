#include "rulesets/rulesets.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace calvimere::rulesets {
namespace {

// Reads a file of the sample format (README.md); an empty text means it is well formed.
std::string checkFormat(std::string_view name, std::string_view b) {
  if (b.size() < 10 || b.substr(0, 4) != "CVRS") return "bad magic";
  if (b[4] != 1) return "bad version";
  const int kind = b[5];
  const bool addresses = name.starts_with("geoip-");
  if (kind != (addresses ? 1 : 2)) return "wrong kind for the name";
  std::uint32_t count = 0;
  for (int i = 6; i < 10; ++i) count = count << 8 | static_cast<unsigned char>(b[i]);
  std::size_t at = 10;
  for (std::uint32_t n = 0; n < count; ++n) {
    if (at >= b.size()) return "cut short";
    const auto lead = static_cast<unsigned char>(b[at]);
    if (addresses) {
      if (lead != 4 && lead != 6) return "bad family";
      const std::size_t len = lead == 4 ? 4 : 16;
      if (at + 1 + len + 1 > b.size()) return "cut short";
      const auto prefix = static_cast<unsigned char>(b[at + 1 + len]);
      if (prefix > len * 8) return "bad prefix";
      at += 2 + len;
    } else {
      if (lead == 0 || at + 1 + lead > b.size()) return "bad domain length";
      at += 1 + lead;
    }
  }
  return at == b.size() ? "" : "trailing bytes";
}

TEST(RuleSetsTest, FiveWellFormedFilesInNameOrder) {
  std::vector<std::string> names;
  for (const EmbeddedFile& f : Files()) {
    names.emplace_back(f.path);
    EXPECT_EQ(checkFormat(f.path, f.data), "") << f.path;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"geoip-cn.srs", "geoip-google.srs", "geoip-telegram.srs",
                                             "geosite-geolocation-cn.srs", "geosite-gfw.srs"}));
}

TEST(RuleSetsTest, FindByName) {
  ASSERT_TRUE(Find("geosite-gfw.srs").has_value());
  EXPECT_EQ(*Find("geosite-gfw.srs"), Files()[4].data);
  EXPECT_FALSE(Find("geosite-gfw").has_value());
  EXPECT_FALSE(Find("").has_value());
}

}  // namespace
}  // namespace calvimere::rulesets
