#include "base/ascii.h"

#include <cctype>
#include <clocale>

#include <gtest/gtest.h>

namespace calvimere::base::ascii {
namespace {

// Every byte against the C locale's classes, which the ASCII ones are; and each hex digit's value.
TEST(AsciiTest, ClassesAreTheCLocalesForEveryByte) {
  ASSERT_NE(std::setlocale(LC_CTYPE, "C"), nullptr);
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    EXPECT_EQ(IsDigit(c), std::isdigit(b) != 0) << b;
    EXPECT_EQ(IsHexDigit(c), std::isxdigit(b) != 0) << b;
    EXPECT_EQ(IsSpace(c), std::isspace(b) != 0) << b;
  }
  struct Case {
    char c;
    int value;
  };
  for (const Case& k : {Case{'0', 0}, Case{'9', 9}, Case{'a', 10}, Case{'f', 15}, Case{'A', 10}, Case{'F', 15},
                        Case{'g', -1}, Case{'G', -1}, Case{'/', -1}, Case{':', -1}, Case{'`', -1}, Case{'@', -1}}) {
    EXPECT_EQ(HexDigit(k.c), k.value) << k.c;
  }
}

}  // namespace
}  // namespace calvimere::base::ascii
