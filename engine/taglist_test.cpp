/*
 * Checks that TagList gives back tags of many lengths in order, also after Append joins a list to
 * itself, and that TagReferences keeps each reference's place, kind and tag through both All and
 * FirstRefused.
 */
#include "engine/taglist.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace calvimere::engine {
namespace {

// Lengths on both sides of each byte that the kept length needs.
TEST(TagListTest, KeepsTagsOfEveryLengthInOrder) {
  std::vector<std::string> tags;
  // Their lengths take 1, 1, 1, 2, 2, 3 and 3 bytes, since a length needs another byte at 128 and
  // at 16384. Each tag is filled with a different letter, so a tag out of place would show.
  for (std::size_t n : {0, 1, 127, 128, 16383, 16384, 70000}) tags.push_back(std::string(n, 'a' + tags.size()));
  TagList list;
  for (const std::string& t : tags) list.Add(t);
  EXPECT_EQ(list.size(), tags.size());
  EXPECT_EQ(list.Texts(), tags);

  TagList twice = list;
  twice.Append(list);
  std::vector<std::string> both = tags;
  both.insert(both.end(), tags.begin(), tags.end());
  EXPECT_EQ(twice.size(), both.size());
  EXPECT_EQ(twice.Texts(), both);
}

TEST(TagReferencesTest, EachReferenceKeepsItsPlaceKindAndTag) {
  TagReferences refs;
  refs.Add(TagKind::outbound, "proxy", "route.rules", 3, ".outbound");
  refs.Add(TagKind::outbound, std::string(200, 'p'), "route.rules", 3, ".outbound");  // one run
  refs.Add(TagKind::ruleSet, "gfw", "route.rules", 3, ".rule_set");
  refs.Add(TagKind::outbound, "direct", "route.rules", 4, ".outbound");
  refs.Add(TagKind::dnsServer, "dns-local", "dns.final", std::nullopt, "");
  // An empty tag and index 0 each have to survive the round trip.
  refs.Add(TagKind::outbound, "", "outbounds", 0, ".outbounds");
  const std::vector<TagReference> want = {
      {"route.rules[3].outbound", TagKind::outbound, "proxy"},
      {"route.rules[3].outbound", TagKind::outbound, std::string(200, 'p')},
      {"route.rules[3].rule_set", TagKind::ruleSet, "gfw"},
      {"route.rules[4].outbound", TagKind::outbound, "direct"},
      {"dns.final", TagKind::dnsServer, "dns-local"},
      {"outbounds[0].outbounds", TagKind::outbound, ""},
  };
  EXPECT_EQ(refs.size(), want.size());
  EXPECT_EQ(refs.All(), want);
  for (std::size_t i = 0; i < want.size(); ++i) {
    std::size_t seen = 0;
    // The callback refuses only its i-th call, so FirstRefused must stop at the i-th reference,
    // including the second reference inside the first run, and return it with its full place.
    const auto refused = refs.FirstRefused([&](TagKind, std::string_view) { return seen++ != i; });
    ASSERT_TRUE(refused.has_value()) << i;
    EXPECT_EQ(*refused, want[i]);
  }
  // When every reference is accepted, none is returned.
  EXPECT_FALSE(refs.FirstRefused([](TagKind, std::string_view) { return true; }).has_value());
}

}  // namespace
}  // namespace calvimere::engine
