/*
 * Checks the text helpers declared in base/text.h, each against a table of inputs and expected
 * results. The areas covered are decoding and encoding single code points, repairing invalid
 * UTF-8, Unicode white space, letter case, ASCII folding and quoting. Most table loops pass the
 * input through Quote into the failure message, so bad bytes show readably, and a broken Quote can
 * also blur the messages of the other tests. No test shares state with another.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <string>

namespace calvimere::base {
namespace {

// Each case gives the input bytes, the code point expected, how far `i` must move and whether
// `bad` is set. Every invalid form (surrogate, overlong, above U+10FFFF, lone continuation byte,
// sequence cut short) must give 0xFFFD with a width of 1, so a caller resumes at the very next
// byte.
TEST(DecodeRuneTest, DecodesValidAndRefusesEachBadByte) {
  struct Case {
    std::string_view in;
    char32_t rune;
    std::size_t width;
    bool bad;
  };
  // The valid rows sit on the edges of the accepted ranges: U+D7FF just below the surrogates,
  // U+E000 just above them, and U+10FFFF at the top. The bad rows sit just past those edges, and
  // they share lead bytes with valid rows, so only the second byte tells them apart.
  const Case cases[] = {
      {"a", 'a', 1, false},
      {std::string_view("\0", 1), 0, 1, false},
      {"\xc3\xa9", 0xE9, 2, false},
      {"\xe2\x82\xac", 0x20AC, 3, false},
      {"\xf0\x9f\x98\x80", 0x1F600, 4, false},
      {"\xef\xbf\xbd", 0xFFFD, 3, false},  // U+FFFD itself is valid
      {"\xed\x9f\xbf", 0xD7FF, 3, false},
      {"\xee\x80\x80", 0xE000, 3, false},
      {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4, false},
      {"\xed\xa0\x80", 0xFFFD, 1, true},      // surrogate U+D800
      {"\xed\xbf\xbf", 0xFFFD, 1, true},      // surrogate U+DFFF
      {"\xc0\x80", 0xFFFD, 1, true},          // overlong NUL
      {"\xc1\xbf", 0xFFFD, 1, true},
      {"\xe0\x9f\xbf", 0xFFFD, 1, true},      // overlong
      {"\xf0\x8f\xbf\xbf", 0xFFFD, 1, true},  // overlong
      {"\xf4\x90\x80\x80", 0xFFFD, 1, true},  // above U+10FFFF
      {"\xf5\x80\x80\x80", 0xFFFD, 1, true},
      {"\xff", 0xFFFD, 1, true},
      {"\x80", 0xFFFD, 1, true},
      {"\xe2\x82", 0xFFFD, 1, true},          // cut short
      {"\xe2\x82x", 0xFFFD, 1, true},
  };
  for (const auto& c : cases) {
    // `i` restarts at 0 for each case, so the width checked is exactly the number of bytes
    // consumed.
    std::size_t i = 0;
    bool bad = false;
    EXPECT_EQ(DecodeRune(c.in, i, bad), c.rune) << Quote(c.in);
    EXPECT_EQ(i, c.width) << Quote(c.in);
    EXPECT_EQ(bad, c.bad) << Quote(c.in);
  }
}

// Walks every scalar value, 1,112,064 of them. Each must encode to a sequence that DecodeRune
// reads back whole, with no byte left over.
TEST(AppendRuneTest, RoundTripsEveryScalarValueAndReplacesTheRest) {
  // `c` is char32_t, so the loop ends at 0x110000 without wrapping.
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    std::string s;
    AppendRune(s, c);
    std::size_t i = 0;
    bool bad = false;
    // ASSERT rather than EXPECT: a broken encoder would otherwise print a failure for each of
    // about a million values.
    ASSERT_EQ(DecodeRune(s, i, bad), c);
    ASSERT_FALSE(bad);
    ASSERT_EQ(i, s.size());
  }
  // Surrogates, the first value past U+10FFFF and the largest char32_t cannot be encoded. For
  // each, AppendRune must write the three-byte U+FFFD, not nothing or bytes that decode to some
  // other value.
  for (char32_t c : {char32_t{0xD800}, char32_t{0xDFFF}, char32_t{0x110000}, char32_t{0xFFFFFFFF}}) {
    std::string s;
    AppendRune(s, c);
    EXPECT_EQ(s, "\xef\xbf\xbd");
  }
}

// Repair works per bad byte, not per bad sequence, matching DecodeRune's width of 1. The
// three-byte surrogate becomes three U+FFFD, and the two bytes cut short before `x` become two.
TEST(ValidUTF8Test, ReplacesEveryBadByte) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"", ""},
      {"plain é €", "plain é €"},
      {"\xef\xbf\xbd", "\xef\xbf\xbd"},
      {"a\xff" "b", "a\xef\xbf\xbd" "b"},
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xe2\x82x", "\xef\xbf\xbd\xef\xbf\xbdx"},
      {"\xc0\x80", "\xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToValidUTF8(c.in), c.want) << Quote(c.in);
    // Ties the two functions together: a text is valid exactly when repairing it changes nothing.
    EXPECT_EQ(IsValidUTF8(c.in), c.in == c.want) << Quote(c.in);
  }
}

// IsSpace takes a code point, so these lists test the table itself and not decoding. The second
// list holds values next to or near the first, so a range written one too wide fails.
TEST(SpaceTest, IsSpaceIsUnicodeWhiteSpace) {
  for (char32_t c : {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x2005, 0x200A, 0x2028, 0x2029,
                     0x202F, 0x205F, 0x3000}) {
    EXPECT_TRUE(IsSpace(c)) << std::hex << static_cast<std::uint32_t>(c);
  }
  for (char32_t c : {0x00, 0x08, 0x0E, 0x1C, 0x1F, 0x21, 0x84, 0x180E, 0x200B, 0x200C, 0x2060, 0xFEFF, 0xFFFD}) {
    EXPECT_FALSE(IsSpace(c)) << std::hex << static_cast<std::uint32_t>(c);
  }
}

TEST(SpaceTest, TrimSpace) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  // Trimming decodes from both ends. An invalid byte or a cut-off U+3000 stops the trim, and a
  // lone 0x85 is a continuation byte, not U+0085, so it stays. In the row with a bad lead byte
  // before a real U+3000, the right end must decode backwards, find the whole U+3000 and stop at
  // the stray byte.
  const Case cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"\xe3\x80\x80 a b \t", "a b"},
      {"\xc2\x85x\xc2\xa0", "x"},
      {"\xe2\x80\xa8x\xe2\x80\xa9", "x"},
      {"\xe2\x80\x8bx\xe2\x80\x8b", "\xe2\x80\x8bx\xe2\x80\x8b"},  // U+200B is not white space
      {"\xef\xbb\xbfx", "\xef\xbb\xbfx"},                          // nor U+FEFF
      {" \xff ", "\xff"},                                          // invalid bytes are kept
      {"\x80\x80 ", "\x80\x80"},
      {"\xe3\x80 ", "\xe3\x80"},              // a cut-off U+3000 is not white space
      {"\xe3\xe3\x80\x80", "\xe3"},          // a bad byte, then a real U+3000
      {" a\xc2\xa0\xc2\xa0", "a"},
      {" a b \v", "a b"},
      {"a\xe3\x80\x80", "a"},              // ASCII at one end only: the other is decoded
      {"\xc2\xa0 a ", "a"},
      {" \x85", "\x85"},                     // a lone byte 0x85 is not U+0085
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrimSpace(c.in), c.want) << Quote(c.in);
  }
}

// 0x7f and 0x01 are still ASCII. The high byte is then placed first, within the first eight bytes
// and last, so a check that reads several bytes at once must still see it at the start and in the
// tail.
TEST(TextTest, IsASCII) {
  std::string longText(100, 'a');
  EXPECT_TRUE(IsASCII(""));
  EXPECT_TRUE(IsASCII("\x7f\x01" + longText));
  for (const std::size_t at : {std::size_t{0}, std::size_t{7}, std::size_t{99}}) {
    std::string s = longText;
    s[at] = '\x80';
    EXPECT_FALSE(IsASCII(s)) << at;
  }
}

// Words break only where IsSpace says. U+200B stays inside a word, an invalid 0xff is a word of
// its own, and leading, trailing or repeated white space gives no empty words.
TEST(SpaceTest, SplitFields) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(SplitFields(""), V{});
  EXPECT_EQ(SplitFields(" \t\xe3\x80\x80 "), V{});
  EXPECT_EQ(SplitFields("a"), V{"a"});
  EXPECT_EQ(SplitFields(" a  b\xc2\xa0" "c\xe2\x80\x8b" "d \xff "), (V{"a", "b", "c\xe2\x80\x8b" "d", "\xff"}));
  EXPECT_EQ(SplitFields("x\xc2\xa0\xc2\xa0y\n"), (V{"x", "y"}));
}

// Simple mapping is one code point to one. ß has no single upper case, so it stays. The titlecase
// letter maps both ways. The Kelvin sign lowers to k, but k never raises back to it. Capital sigma
// lowers to the same sigma wherever it stands. Invalid bytes pass through while the letters around
// them still change.
TEST(CaseTest, SimpleMappingPerCodePoint) {
  struct Case {
    std::string_view in;
    std::string_view lower;
    std::string_view upper;
  };
  const Case cases[] = {
      {"", "", ""},
      {"Firefox", "firefox", "FIREFOX"},
      {"AZ@[`{az", "az@[`{az", "AZ@[`{AZ"},
      {"\xc3\x80\xc3\x89", "\xc3\xa0\xc3\xa9", "\xc3\x80\xc3\x89"},            // ÀÉ
      {"stra\xc3\x9f" "e", "stra\xc3\x9f" "e", "STRA\xc3\x9f" "E"},            // ß has no simple upper case
      {"\xc7\x85", "\xc7\x86", "\xc7\x84"},                                    // titlecase ǅ
      {"\xe2\x84\xaa", "k", "\xe2\x84\xaa"},                                   // KELVIN SIGN
      {"\xce\xa3\xce\xa3", "\xcf\x83\xcf\x83", "\xce\xa3\xce\xa3"},            // no final-sigma rule
      {"\xc4\xb0", "i", "\xc4\xb0"},                                           // İ
      {"A\xff" "b\xed\xa0\x80", "a\xff" "b\xed\xa0\x80", "A\xff" "B\xed\xa0\x80"},  // bad bytes copied
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToLower(c.in), c.lower) << Quote(c.in);
    EXPECT_EQ(ToUpper(c.in), c.upper) << Quote(c.in);
  }
}

// Each case runs in both orders, since equality must not depend on order. Texts of different byte
// length can be equal (k is one byte, the Kelvin sign three), so the comparison goes per code
// point. An invalid byte matches only the identical byte, never U+FFFD nor a longer sequence it
// begins.
TEST(CaseTest, EqualFold) {
  struct Case {
    std::string_view a;
    std::string_view b;
    bool want;
  };
  const Case cases[] = {
      {"", "", true},
      {"ACTIVE", "active", true},
      {"Active", "activ", false},
      {"k", "\xe2\x84\xaa", true},                     // KELVIN SIGN folds to k
      {"\xcf\x82", "\xce\xa3", true},                  // ς and Σ
      {"\xc3\x9f", "\xe1\xba\x9e", true},              // ß and ẞ
      {"\xc3\x9f", "SS", false},                       // no full folding
      {"\xc3\xa9", "\xc3\x89", true},
      {"a\xff", "A\xff", true},
      {"\xff", "\xfe", false},
      {"\xff", "\xef\xbf\xbd", false},                 // a bad byte is not U+FFFD
      {"\xc3", "\xc3\xa9", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EqualFold(c.a, c.b), c.want) << Quote(c.a) << " " << Quote(c.b);
    EXPECT_EQ(EqualFold(c.b, c.a), c.want) << Quote(c.b) << " " << Quote(c.a);
  }
}

// Only A-Z and a-z fold. @ (0x40) and ` (0x60) differ by the same 0x20 as a letter pair yet must
// not match. Non-ASCII letters never equal their ASCII look-alikes. An empty needle is found in
// any text.
TEST(CaseTest, ASCIIFoldingOnly) {
  EXPECT_TRUE(EqualFoldASCII("Google-CHROME", "google-chrome"));
  EXPECT_TRUE(EqualFoldASCII("", ""));
  EXPECT_FALSE(EqualFoldASCII("a", "a "));
  EXPECT_FALSE(EqualFoldASCII("\xc3\x89", "\xc3\xa9"));  // É, é
  EXPECT_FALSE(EqualFoldASCII("k", "\xe2\x84\xaa"));
  EXPECT_FALSE(EqualFoldASCII("@", "`"));  // neighbours of the letters differ by 0x20 too

  EXPECT_TRUE(ContainsFoldASCII("Google Chrome", "CHROME"));
  EXPECT_TRUE(ContainsFoldASCII("abc", ""));
  EXPECT_TRUE(ContainsFoldASCII("xKy", "k"));
  EXPECT_FALSE(ContainsFoldASCII("", "a"));
  EXPECT_FALSE(ContainsFoldASCII("ab", "abc"));
  EXPECT_FALSE(ContainsFoldASCII("x\xe2\x84\xaa", "k"));
  EXPECT_FALSE(ContainsFoldASCII("\xc3\x89t\xc3\xa9", "\xc3\xa9t\xc3\xa9"));
}

// Inside single quotes a POSIX shell reads every character literally, so $, backquotes, double
// quotes and backslashes stay as written. Only a single quote ends the text, so each one becomes
// '\'' (close, escaped quote, reopen). The empty text still gives '' and stays one word.
TEST(ShellQuoteTest, OneWordWhateverItHolds) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"/a/it's/b", "'/a/it'\\''s/b'"},
      {"''", "''\\'''\\'''"},
      {"", "''"},
      {"$(x) `y` \"z\" \\ *", "'$(x) `y` \"z\" \\ *'"},
  };
  for (const auto& c : cases) EXPECT_EQ(ShellQuote(c.in), c.want) << c.in;
}

// The cut comes at 64 bytes, before quoting. 62 a's plus the two-byte é make exactly 64 and fit.
// 63 a's plus é would reach 65, so é is dropped whole and "..." follows the closing quote.
TEST(QuoteTest, QuotesTheBeginningOfALongText) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::string e = "\xc3\xa9";  // two bytes
  const Case cases[] = {
      {std::string(64, 'a'), "\"" + std::string(64, 'a') + "\""},
      {std::string(65, 'a'), "\"" + std::string(64, 'a') + "\"..."},
      {std::string(62, 'a') + e, "\"" + std::string(62, 'a') + e + "\""},
      {std::string(63, 'a') + e, "\"" + std::string(63, 'a') + "\"..."},  // é is not split
      {std::string(62, 'a') + e + "b", "\"" + std::string(62, 'a') + e + "\"..."},
      {"a\"b", R"("a\"b")"},
  };
  for (const Case& c : cases) EXPECT_EQ(QuoteBeginning(c.in), c.want) << c.in;
}

TEST(QuoteTest, MatchesPercentQ) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"a\"b\n", R"("a\"b\n")"},
      {"back\\slash", R"("back\\slash")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string_view("\0\x01\x1f", 3), R"("\x00\x01\x1f")"},
      {"\x7f", R"("\x7f")"},
      {" ~", R"(" ~")"},
      {"\xff", R"("\xff")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},         // surrogate: three bad bytes
      {"\xc0\x80", R"("\xc0\x80")"},
      {"\xe2\x82", R"("\xe2\x82")"},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},           // U+FFFD itself prints
      {"\xc3\xa9", "\"\xc3\xa9\""},                   // é
      {"e\xcc\x81", "\"e\xcc\x81\""},                 // combining mark prints
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},   // So prints
      {"\xe4\xb8\xad", "\"\xe4\xb8\xad\""},
      {"\xc2\xa0", R"("\u00a0")"},                    // Zs other than the blank
      {"\xe3\x80\x80", R"("\u3000")"},
      {"\xc2\x85", R"("\u0085")"},                    // C1 control
      {"\xe2\x80\x8b", R"("\u200b")"},                // Cf
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xe2\x80\xa8", R"("\u2028")"},                // Zl
      {"\xee\x80\x80", R"("\ue000")"},                // private use
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},        // unassigned
      {"op\xe2\x80\xae" "x", R"("op\u202ex")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

}  // namespace
}  // namespace calvimere::base
