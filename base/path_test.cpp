/*
 * Table tests for the path helpers, each checking exact output texts. CleanPath is also run again
 * on every expected result to show that a cleaned path stays the same.
 */
#include "base/path.h"

#include <gtest/gtest.h>

namespace calvimere::base {
namespace {

TEST(PathTest, CleanPath) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  // The cases cover roots, repeated slashes, ".." at the root and in relative paths, and names
  // such as "..." and "..a" that only look like dot elements.
  const Case cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"abc", "abc"},
      {"abc/", "abc"},
      {"/abc//def///", "/abc/def"},
      {"./abc/./def/.", "abc/def"},
      {"abc/def/../ghi", "abc/ghi"},
      {"abc/..", "."},
      {"abc/../..", ".."},
      {"../../abc", "../../abc"},
      {"abc/../../x/..", ".."},
      {"/..", "/"},
      {"/../abc", "/abc"},
      {"/abc/../../..", "/"},
      {"a/../b/./c/", "b/c"},
      {"...", "..."},
      {".../..a/.", ".../..a"},
      {"/home/u/.config/Calvimere VPN/rulesets/", "/home/u/.config/Calvimere VPN/rulesets"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
    EXPECT_EQ(CleanPath(c.want), c.want) << c.want;  // cleaning is idempotent
  }
}

TEST(PathTest, JoinPath) {
  EXPECT_EQ(JoinPath({"/a/", "b//c/"}), "/a/b/c");
  EXPECT_EQ(JoinPath({"/home/u/data", "cache.db"}), "/home/u/data/cache.db");
  // Empty parts add no slash, and they do not turn a relative join into a rooted one.
  EXPECT_EQ(JoinPath({"a", ""}), "a");
  EXPECT_EQ(JoinPath({"", "b"}), "b");
  EXPECT_EQ(JoinPath({"", ""}), "");
  EXPECT_EQ(JoinPath({}), "");
  EXPECT_EQ(JoinPath({"/", "x"}), "/x");
  // Joining is cleaned afterwards, so ".." parts may climb above the first part.
  EXPECT_EQ(JoinPath({"a", "../.."}), "..");
  // A ".." part removes the element before it, giving "/etc".
  EXPECT_EQ(JoinPath({"/data", "..", "etc"}), "/etc");
  EXPECT_EQ(JoinPath({"rel/dir", "./rulesets", "geoip-cn.srs"}), "rel/dir/rulesets/geoip-cn.srs");
}

TEST(PathTest, BaseAndDirName) {
  struct Case {
    std::string_view in;
    std::string_view base;
    std::string_view dir;
  };
  // BaseName drops trailing slashes while DirName keeps everything up to the last slash, so
  // "/a/b/" gives b and "/a/b"; "x/../y" has dir "." because "x/.." cleans away.
  const Case cases[] = {
      {"", ".", "."},
      {".", ".", "."},
      {"/", "/", "/"},
      {"////", "/", "/"},
      {"a", "a", "."},
      {"/a", "a", "/"},
      {"/a/b", "b", "/a"},
      {"/a/b/", "b", "/a/b"},
      {"a/b//", "b", "a/b"},
      {"/opt/calvimere-vpn/calvimere-vpn", "calvimere-vpn", "/opt/calvimere-vpn"},
      {"x/../y", "y", "."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BaseName(c.in), c.base) << c.in;
    EXPECT_EQ(DirName(c.in), c.dir) << c.in;
  }
}

}  // namespace
}  // namespace calvimere::base
