/*
 * Checks the built-in files against the writer. Each must read back through the engine's reader at
 * writtenVersion, with a body equal to what ParseSource and EncodeBody make of its JSON source, so
 * a stale file fails with a hint. Find is checked for exact names only.
 */
#include "rulesets/rulesets.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/ruleset.h"
#include "engine/ruleset_testing.h"
#include "rulesets/writer.h"

namespace calvimere::rulesets {
namespace {

// Each built-in file is what the writer makes of its list in sources/, read whole by the engine's reader: address
// ranges in the geoip files, names in the geosite files.
TEST(RuleSetsTest, FiveFilesWrittenFromTheirSourcesInNameOrder) {
  std::vector<std::string> names;
  for (const EmbeddedFile& f : Files()) {
    SCOPED_TRACE(f.path);
    names.emplace_back(f.path);
    auto set = engine::ReadRuleSet(f.data);
    ASSERT_TRUE(set) << set.error().text();
    EXPECT_EQ(set->version, writtenVersion);
    // Drops the four bytes of ".srs" to get the source name, so geoip-cn.srs gives geoip-cn.
    const std::string name(f.path.substr(0, f.path.size() - 4));
    auto source = ParseSource(engine::ruleset_testing::readFile(std::string(CALVIMERE_SOURCE_DIR) +
                                                                "/rulesets/sources/" + name + ".json"));
    ASSERT_TRUE(source) << source.error().text();
    auto body = EncodeBody(*source);
    ASSERT_TRUE(body) << body.error().text();
    // The hint names the tool that rewrites the built-in files from their sources.
    EXPECT_EQ(set->body, *body) << "run rulesets/make-samples";
    if (name.starts_with("geoip-")) {
      EXPECT_GT(set->ranges, 0u);
      EXPECT_EQ(set->domainKeys, 0u);
    } else {
      EXPECT_GT(set->domainKeys, 0u);
      EXPECT_EQ(set->ranges, 0u);
    }
  }
  EXPECT_EQ(names, (std::vector<std::string>{"geoip-cn.srs", "geoip-google.srs", "geoip-telegram.srs",
                                             "geosite-geolocation-cn.srs", "geosite-gfw.srs"}));
}

TEST(RuleSetsTest, FindByName) {
  ASSERT_TRUE(Find("geosite-gfw.srs").has_value());
  // Index 4 is geosite-gfw.srs because Files() is in name order, as the test above pins down.
  EXPECT_EQ(*Find("geosite-gfw.srs"), Files()[4].data);
  // Both the name without ".srs" and the empty name find nothing, since only exact matches count.
  EXPECT_FALSE(Find("geosite-gfw").has_value());
  EXPECT_FALSE(Find("").has_value());
}

}  // namespace
}  // namespace calvimere::rulesets
