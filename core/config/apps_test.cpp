#include "core/config/apps.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace calvimere::core {
namespace {

using Names = std::vector<std::string>;

TEST(BuiltinAppsTest, ListsAreAsShippedAndDisjoint) {
  ASSERT_EQ(ChinaApps().size(), 32u);
  ASSERT_EQ(GameApps().size(), 20u);
  EXPECT_EQ(ChinaApps().front(), "WeChat.exe");
  EXPECT_EQ(ChinaApps().back(), "QQMusic");
  EXPECT_EQ(GameApps()[11], "League of Legends.exe");
  EXPECT_EQ(GameApps().back(), "StarRail.exe");
  for (const auto& game : GameApps()) {
    EXPECT_EQ(std::find(ChinaApps().begin(), ChinaApps().end(), game), ChinaApps().end()) << game;
  }
}

TEST(AutoRuleTest, FoldsASCIIOnlyAndDoesNotTrim) {
  struct Case {
    std::string name, want;
  };
  const Case cases[] = {
      {"STEAM.EXE", "game"},
      {"wechat.exe", "china"},
      {"WeChat", "china"},
      {"league of legends.exe", "game"},
      {"WeChat.exe ", ""},
      {" QQ", ""},
      {"", ""},
      {"notepad.exe", ""},
      {"W\xc3\x89" "Chat", ""},  // only A-Z fold
  };
  for (const auto& c : cases) EXPECT_EQ(AutoRule(c.name), c.want) << c.name;
  EXPECT_EQ(AutoRule(std::string_view("QQ\0", 3)), "");
}

TEST(CleanNamesTest, TrimsDropsDuplicatesAndSorts) {
  struct Case {
    Names in, want;
  };
  const Case cases[] = {
      {{" b ", "B", "a"}, {"a", "b"}},
      {{"   ", "\t", "\xe3\x80\x80"}, {}},
      {{}, {}},
      {{"\xc3\x89t\xc3\xa9", "\xc3\xa9t\xc3\xa9", "Z", "z", "1"}, {"1", "Z", "\xc3\x89t\xc3\xa9"}},
      {{"b.exe", "A.exe", "a.EXE"}, {"A.exe", "b.exe"}},
      {{"x\xff", "X\xff"}, {"x\xff"}},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanNames(c.in), c.want);
}

TEST(MinusTest, IgnoresCaseKeepsOrderAndDoesNotTrim) {
  struct Case {
    Names a, b, want;
  };
  const Case cases[] = {
      {{"A", "b", "c"}, {"B"}, {"A", "c"}},
      {{" a", "a"}, {"A"}, {" a"}},
      {{"a"}, {" a"}, {"a"}},
      {{"\xc3\x89t\xc3\xa9"}, {"\xc3\xa9t\xc3\xa9"}, {}},
      {{}, {"a"}, {}},
      {{"a"}, {}, {"a"}},
  };
  for (const auto& c : cases) EXPECT_EQ(minus(c.a, c.b), c.want);
}

TEST(UnionNamesTest, FirstListsFormWins) {
  EXPECT_EQ(unionNames({"wechat.exe", "zz"}, cleanNames({"WeChat.exe", "QQ.exe"})),
            (Names{"QQ.exe", "wechat.exe", "zz"}));
  EXPECT_EQ(unionNames({}, {}), Names{});
}

}  // namespace
}  // namespace calvimere::core
