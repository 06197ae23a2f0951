/*
 * Table-driven cases pin down the strict readers and exact writers: ParseInt's sign, digit and
 * range rules, base64 padding, line-end skipping and unused-bit checks, and lower-case hex. Each
 * table row prints its input on failure, so a broken row names itself.
 */
#include "base/encoding.h"

#include <gtest/gtest.h>

#include <string>

namespace calvimere::base {
namespace {

TEST(ParseIntTest, AcceptsOnlySignedDigitsInRange) {
  struct Case {
    std::string_view in;
    std::optional<std::int64_t> want;
  };
  // The range rows sit on both int64 edges: 9223372036854775808 is taken only after a minus sign,
  // as the INT64_MIN magnitude. The 26-digit row overflows even the unsigned read, so from_chars
  // fails. The last row's explicit length keeps its NUL inside the input.
  const Case cases[] = {
      {"0", 0},
      {"-12", -12},
      {"+7", 7},
      {"007", 7},
      {"-0", 0},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"99999999999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1\n", std::nullopt},
      {"+-1", std::nullopt},
      {"--1", std::nullopt},
      {"1e3", std::nullopt},
      {"1.0", std::nullopt},
      {"0x10", std::nullopt},
      {"\xd9\xa3", std::nullopt},  // ARABIC-INDIC DIGIT THREE is not an ASCII digit
      {std::string_view("1\0", 2), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseInt(c.in), c.want) << "input: \"" << c.in << "\"";
  }
}

TEST(Base64Test, EncodesWithPaddingAndRoundTripsEveryByte) {
  EXPECT_EQ(EncodeBase64(""), "");
  EXPECT_EQ(EncodeBase64("a"), "YQ==");
  EXPECT_EQ(EncodeBase64("ab"), "YWI=");
  EXPECT_EQ(EncodeBase64("abc"), "YWJj");
  // 0xfb 0xff is 111110 111111 1111 plus two zero bits, which gives sextets 62, 63 and 60, so the
  // two last alphabet characters appear.
  EXPECT_EQ(EncodeBase64("\xfb\xff"), "+/8=");

  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  // len runs 0, 37, 74, 111, 148, 185, 222, which covers all three remainders of division by 3 and
  // so each padding form.
  for (std::size_t len = 0; len <= all.size(); len += 37) {
    const std::string part = all.substr(0, len);
    EXPECT_EQ(DecodeBase64(EncodeBase64(part)), part) << len;
  }
}

TEST(Base64Test, DecodesStrictly) {
  struct Case {
    std::string_view in;
    std::optional<std::string> want;
  };
  // "YR==" fails because 'R' is sextet 17, whose low bits 0001 fall in the part a one-byte group
  // drops.
  const Case cases[] = {
      {"", ""},
      {"YQ==", "a"},
      {"YWI=", "ab"},
      {"YWJj", "abc"},
      {"YW\r\nJj\n", "abc"},        // line ends skipped anywhere
      {"\nY\rQ=\n=\r\n", "a"},
      {"\r\n", ""},
      {"YQ", std::nullopt},         // padding required
      {"YQ=", std::nullopt},
      {"YWI", std::nullopt},
      {"YR==", std::nullopt},       // unused bits not zero
      {"YWJ=", std::nullopt},
      {"Y===", std::nullopt},
      {"====", std::nullopt},
      {"YQ=A", std::nullopt},
      {"YQ==YQ==", std::nullopt},   // nothing after the padding
      {"YQ==\n", "a"},
      {"YW Jj", std::nullopt},      // blanks are not skipped
      {"YWJj\t", std::nullopt},
      {"YW-j", std::nullopt},       // URL alphabet refused
      {"YW_j", std::nullopt},
      {"YWJ\xff", std::nullopt},
      // Whole groups before and after the careful steps (line ends, padding, a bad character).
      {"YWJjYWJj\nYWJjY\nWJjYWJj", "abcabcabcabcabc"},
      {"YWJjYWJjYQ==", "abcabca"},
      {"YWJjYWJjYW-jYWJj", std::nullopt},
  };
  // The last three rows put whole groups on both sides of a line end, padding or a bad character.
  // Decoding leaves the group-at-a-time path there and must resume at the right output place.
  for (const auto& c : cases) {
    EXPECT_EQ(DecodeBase64(c.in), c.want) << "input: \"" << c.in << "\"";
  }
}

TEST(HexTest, LowerCaseTwoDigitsPerByte) {
  EXPECT_EQ(Hex(""), "");
  EXPECT_EQ(Hex("\x0f"), "0f");
  // The explicit length keeps the leading NUL byte.
  EXPECT_EQ(Hex(std::string_view("\x00\xab\xff", 3)), "00abff");
}

}  // namespace
}  // namespace calvimere::base
