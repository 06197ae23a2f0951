#include "base/json_scan.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace calvimere::base::json {
namespace {

using Token = Scanner::Token;

// One letter a token: m mark, _ space, { open, } close, , separator, " quote, t text, \ backslash, e escaped,
// q end quote, N number start, n number, w word, ! other.
char letter(Token t) {
  switch (t) {
    case Token::mark: return 'm';
    case Token::space: return '_';
    case Token::open: return '{';
    case Token::close: return '}';
    case Token::separator: return ',';
    case Token::quote: return '"';
    case Token::text: return 't';
    case Token::backslash: return '\\';
    case Token::escaped: return 'e';
    case Token::endQuote: return 'q';
    case Token::numberStart: return 'N';
    case Token::number: return 'n';
    case Token::word: return 'w';
    case Token::other: return '!';
  }
  return '?';
}

constexpr std::size_t never = std::string::npos;

TEST(JsonScannerTest, NamesEachByteAndSeesWhereTheFirstValueEnds) {
  struct Case {
    std::string text;
    std::string tokens;
    std::size_t endedAfter;  // bytes taken when ended() first holds
    bool scalarOpen;         // at the end of the text
  };
  const Case cases[] = {
      {R"({"a":[1,"b"]})", R"({"tq,{N,"tq}})", 13, false},
      {" [ ] x", "_{_}_w", 4, false},
      {R"("a\"\\\/\u00e9b")", R"("t\e\e\e\eeeeetq)", 16, false},
      {R"("\ud83d\ude00")", R"("\eeeee\eeeeeq)", 14, false},
      // A number ends at the first byte that does not go on with it, and that byte is read afresh.
      {"12x", "Nnw", 3, false},
      {"-1.5e+3]", "Nnnnnnn!", 8, false},
      {"0-1", "NNn", 2, false},
      {"01", "NN", 2, false},
      {"1.5.3", "Nnn!N", 4, false},
      {"1e5e5", "NnnwN", 4, false},
      {"-", "N", never, true},
      {"1.", "Nn", never, true},
      {"12", "Nn", never, true},
      // A word ends at its fifth letter or before a byte that is no letter.
      {"nullx", "wwwww", 5, false},
      {"falsey", "wwwwww", 5, false},
      {"null{", "wwww{", 5, false},
      {"true", "wwww", never, true},
      {"tru", "www", never, true},
      // The byte-order mark only at the very start, and only whole.
      {"\xEF\xBB\xBF{}", "mmm{}", 5, false},
      {"\xEF\xBB\xBF", "mmm", never, false},
      {"\xEF\xBB", "mm", never, false},
      {"\xEF{}", "m!!", never, false},
      {"\xEF\xBB{", "mm!", never, false},
      {" \xEF\xBB\xBF", "_!!!", never, false},
      {"\xEF\xBB\xBF\xEF\xBB\xBF", "mmm!!!", never, false},
      // Bytes that no JSON text holds where they stand.
      {"]", "!", never, false},
      {"[:]", "{,}", 3, false},
      {":", "!", never, false},
      {R"(\"")", R"(!"q)", 3, false},
      {R"("\u12x")", R"("\eee!q)", 7, false},
      {"\"a\x01\xff\"", "\"tttq", 5, false},
      {"{\x01}", "{!}", 3, false},
      {"", "", never, false},
      {" \n\t\r", "____", never, false},
  };
  for (const Case& c : cases) {
    Scanner s;
    std::string tokens;
    std::size_t endedAfter = never;
    for (const char b : c.text) {
      tokens += letter(s.Step(b));
      if (s.ended() && endedAfter == never) endedAfter = tokens.size();
    }
    EXPECT_EQ(tokens, c.tokens) << c.text;
    EXPECT_EQ(endedAfter, c.endedAfter) << c.text;
    EXPECT_EQ(s.scalarOpen(), c.scalarOpen) << c.text;
    EXPECT_EQ(s.started(), c.tokens.find_first_not_of("m_") != std::string::npos) << c.text;
  }
}

TEST(JsonScannerTest, APairIsOpenFromAHighHalfToTheNextByteButABackslash) {
  struct Case {
    std::string_view text;
    bool open;  // after its last byte
  };
  const Case cases[] = {
      {R"("\ud800)", true},   {R"("\udbff)", true},  {R"("\ud800\)", true},   {R"("\ud800\u)", true},
      {R"("\uD83D\uDE00)", false}, {R"("\ud7ff)", false}, {R"("\udc00)", false},  {R"("\ud800x)", false},
      {R"("\ud800\n)", false}, {R"("\ud800")", false}, {R"("\ud800\ud800)", true}, {R"("\u12x)", false},
  };
  for (const Case& c : cases) {
    Scanner s;
    for (const char b : c.text) (void)s.Step(b);
    EXPECT_EQ(s.pairOpen(), c.open) << c.text;
  }
}

TEST(JsonScannerTest, ARunOfTextIsTakenAsStepWouldTakeItByteByByte) {
  const std::string text = R"(["ab\ud800cd\"\\eÃ©\u12x", "" 1 "\ud800", "z"])";
  for (std::size_t from = 0; from <= text.size(); ++from) {
    Scanner stepped;
    Scanner run;
    for (std::size_t i = 0; i < from; ++i) {
      (void)stepped.Step(text[i]);
      (void)run.Step(text[i]);
    }
    std::size_t texts = 0;
    while (from + texts < text.size() && stepped.Step(text[from + texts]) == Token::text) ++texts;
    const std::size_t taken = run.TakeText(std::string_view(text).substr(from));
    ASSERT_EQ(taken, texts) << "from " << from;
    // The byte after the run, and every one after it, is named alike by both.
    if (from + taken < text.size()) {
      (void)run.Step(text[from + taken]);
      EXPECT_EQ(run.pairOpen(), stepped.pairOpen()) << "from " << from;
    }
    for (std::size_t i = from + taken + 1; i < text.size(); ++i) {
      EXPECT_EQ(run.Step(text[i]), stepped.Step(text[i])) << "from " << from << " at " << i;
    }
  }
}

TEST(JsonScannerTest, SurrogateHalvesAreTheirRangesExactly) {
  struct Case {
    long unit;
    bool high, low;
  };
  const Case cases[] = {{0xD7FF, false, false}, {0xD800, true, false}, {0xDBFF, true, false},
                        {0xDC00, false, true},  {0xDFFF, false, true}, {0xE000, false, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(IsHighHalf(c.unit), c.high) << std::hex << c.unit;
    EXPECT_EQ(IsLowHalf(c.unit), c.low) << std::hex << c.unit;
  }
}

}  // namespace
}  // namespace calvimere::base::json
