/*
 * Checks the JSON repair against a table of inputs and the bytes each should become: whole texts
 * through Repaired and NeedsRepair, the same texts fed as a stream cut at every point, values that
 * are complete when fed, and the mapping of repaired offsets back to original ones. The stream is
 * compared with Repaired of the same text, so the table decides what is right and the stream only
 * has to agree with it.
 */
#include "base/json_repair.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace calvimere::base::json {
namespace {

// The three UTF-8 bytes of U+FFFD that each bad byte becomes.
constexpr std::string_view fffd = "\xEF\xBF\xBD";

struct RepairCase {
  std::string_view in;
  std::string want;
};

// Each rule and each way a stretch of bytes can look like one without being one.
const RepairCase repairCases[] = {
    {R"({"a":"plain \n \u00e9 \ud83d\ude00"})", R"({"a":"plain \n \u00e9 \ud83d\ude00"})"},
    {"\"a\xff" "b\"", "\"a" + std::string(fffd) + "b\""},
    {"\"\xed\xa0\x80\"", "\"" + std::string(fffd) + std::string(fffd) + std::string(fffd) + "\""},  // encoded half
    {"\"\xe2\x82\"", "\"" + std::string(fffd) + std::string(fffd) + "\""},                           // cut short
    {"\"\xe2\x82", std::string(1, '"') + std::string(fffd) + std::string(fffd)},                    // at the end
    {"\"\xc3\xa9\xf0\x9f\x98\x80\"", "\"\xc3\xa9\xf0\x9f\x98\x80\""},
    {R"("\ud800\udc00\uDBFF\uDFFF")", R"("\ud800\udc00\uDBFF\uDFFF")"},  // the first and last pairs
    {R"("\ud7ff\ue000")", R"("\ud7ff\ue000")"},
    {R"("\ud800")", R"("\ufffd")"},
    {R"("x\uDC00y")", R"("x\ufffdy")"},
    {R"("\udfff")", R"("\ufffd")"},  // the last low half, alone
    {R"("\ud800\ud83d\ude00")", R"("\ufffd\ud83d\ude00")"},  // the second high half pairs with the low one
    {R"("\ud800\u0041")", R"("\ufffd\u0041")"},
    {R"("\ud800\\udc00")", R"("\ufffd\\udc00")"},
    {R"("\\ud800")", R"("\\ud800")"},  // an escaped backslash, then plain text
    {R"("\\\ud800")", R"("\\\ufffd")"},
    {R"("\u12x\ud800")", R"("\u12x\ufffd")"},
    {R"(\ud800)", R"(\ufffd)"},  // outside a string the same
    {R"("\ud800)", R"("\ufffd)"},
    {R"("\ud800\u)", R"("\ufffd\u)"},
    {R"("\)", R"("\)"},
    {R"("\u12)", R"("\u12)"},
    {"\"\\\xff\"", "\"\\" + std::string(fffd) + "\""},  // a backslash never hides a bad byte
    {"\"\\\xc3\xa9\"", "\"\\\xc3\xa9\""},
};

// A text needs repair exactly when its wanted output differs from it, so the cases that stay as
// they are check the false answers too.
TEST(JsonRepairTest, RepairsWholeTexts) {
  for (const auto& c : repairCases) {
    EXPECT_EQ(Repaired(c.in), c.want) << c.in;
    EXPECT_EQ(NeedsRepair(c.in), c.want != c.in) << c.in;
  }
}

// Feeds `text` as one piece of `first` bytes, which may be empty, then pieces of `rest` bytes, and
// records the most bytes Repair held back after any Feed.
std::string fedInPieces(std::string_view text, std::size_t first, std::size_t rest, std::size_t& mostHeld) {
  Repair repair;
  std::string out;
  mostHeld = 0;
  std::size_t at = 0;
  for (std::size_t size = first; at < text.size(); size = rest) {
    const std::string_view piece = text.substr(at, size);
    repair.Feed(piece, out);
    mostHeld = std::max(mostHeld, repair.held());
    at += piece.size();
  }
  repair.Finish(out);
  return out;
}

// The joined text puts each case's tail next to the next case's start, so held bytes meet bytes
// they never met alone. Eleven is a high-half escape (6 bytes) followed by a low-half escape still
// missing its last digit (5).
TEST(JsonRepairTest, AStreamCutAnywhereRepairsAsTheWholeText) {
  std::string all;
  for (const auto& c : repairCases) all += c.in;
  std::vector<std::string_view> texts;
  for (const auto& c : repairCases) texts.push_back(c.in);
  texts.push_back(all);
  for (const std::string_view text : texts) {
    const std::string want = Repaired(text);
    for (std::size_t first = 0; first <= text.size(); ++first) {
      for (const std::size_t rest : {std::size_t{1}, std::size_t{2}, std::size_t{5}, text.size()}) {
        std::size_t mostHeld = 0;
        ASSERT_EQ(fedInPieces(text, first, rest, mostHeld), want) << text << " cut at " << first << " then " << rest;
        EXPECT_LE(mostHeld, 11u);
      }
    }
  }
}

// Each value ends on a byte the repair never holds back, so a single Feed must hand out all of it.
TEST(JsonRepairTest, HoldsNothingBackOnceAValueIsWhole) {
  for (const std::string_view value :
       {R"({"op":"\ud800"})", R"(["\ud83d\ude00","\\"])", "\"\xe2\x82\"", "\"\\\xff\"", "12", "null"}) {
    Repair repair;
    std::string out;
    repair.Feed(value, out);
    EXPECT_EQ(repair.held(), 0u) << value;
    EXPECT_EQ(out, Repaired(value)) << value;
  }
}

// Byte 1 grew from one to three, so repaired offsets 1 to 3 map to 1; offset 5 lies inside é
// (repaired 4 and 5) and maps to its start, 2; offset 9, two past the repaired end 7, maps two
// past the original end, to 7.
TEST(JsonRepairTest, OffsetsMapBackToTheOriginalBytes) {
  const std::string_view original = "a\xff\xc3\xa9" "b";  // repaired: a EF BF BD C3 A9 b
  struct Case {
    std::size_t repaired, want;
  };
  const Case cases[] = {{0, 0}, {1, 1}, {2, 1}, {3, 1}, {4, 2}, {5, 2}, {6, 4}, {7, 5}, {9, 7}};
  for (const auto& c : cases) EXPECT_EQ(OriginalOffset(original, c.repaired), c.want) << c.repaired;
}

}  // namespace
}  // namespace calvimere::base::json
