#include "base/json_number.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/json.h"
#include "testing/alloc_fault.h"

namespace calvimere::base::json {
namespace {

// Feeds `text` until a byte is refused; answers how many were taken.
std::size_t feed(NumberReader& n, const std::string& text) {
  std::size_t i = 0;
  while (i < text.size() && n.Take(static_cast<unsigned char>(text[i]))) ++i;
  return i;
}

TEST(NumberReaderTest, TakesExactlyTheBytesOfTheNumberGrammar) {
  enum Outcome { none, partial, whole };
  struct Case {
    std::string text;
    std::size_t taken;
    Outcome outcome;
  };
  const Case cases[] = {
      {"0", 1, whole},        {"-0", 2, whole},      {"7", 1, whole},           {"120", 3, whole},
      {"-1.25e+3", 8, whole}, {"1E-05", 5, whole},   {"0.0e0", 5, whole},       {"1e5}", 3, whole},
      {"01", 1, whole},       {"-01", 2, whole},     {"0x", 1, whole},          {"1.5.3", 3, whole},
      {"1e5e5", 3, whole},    {"1-", 1, whole},      {"1.5-", 3, whole},        {"1", 1, whole},
      {"1.", 2, partial},     {"1e", 2, partial},    {"1e+", 3, partial},       {"-", 1, partial},
      {"1.e5", 2, partial},   {"--1", 1, partial},   {"-.5", 1, partial},       {"1e+-5", 3, partial},
      {"+1", 0, none},        {".5", 0, none},       {"e5", 0, none},           {"", 0, none},
  };
  for (const Case& c : cases) {
    NumberReader n;
    EXPECT_EQ(feed(n, c.text), c.taken) << c.text;
    EXPECT_EQ(n.Whole(), c.outcome == whole) << c.text;
    EXPECT_EQ(n.Partial(), c.outcome == partial) << c.text;
    // Once a byte is refused nothing more is taken, not even a byte that would have fitted before.
    if (c.taken < c.text.size()) {
      EXPECT_FALSE(n.Take('1')) << c.text;
    }
    EXPECT_FALSE(n.Take(-1)) << c.text;
    // The short text ends where the number did: what ended the number ends the text too.
    if (c.outcome != none) {
      const std::string canonical(n.Canonical());
      NumberReader again;
      EXPECT_EQ(feed(again, canonical + c.text.substr(c.taken)), canonical.size()) << c.text;
    }
  }
}

TEST(NumberReaderTest, TheShortTextIsAcceptedOrRefusedAsTheWholeNumber) {
  const std::string midpoint =  // 2^1024 - 2^970, halfway between the largest double and 2^1024
      "17976931348623158079372897140530341507993413271003782693617377898044496829276475094664901797758720709633028641669"
      "28879109465555478519404026306574886715058206819089020007083836762738548458177115317644757302700698555713669596228"
      "42914819860834936475292719074168444365510704342711559699508093042880177904174497792";
  const std::string midpointLess = "17976931348623158079372897140530341507993413271003782693617377898044496829276475094664901797758720709633028641669"
      "28879109465555478519404026306574886715058206819089020007083836762738548458177115317644757302700698555713669596228"
      "42914819860834936475292719074168444365510704342711559699508093042880177904174497791";
  // Halfway between 1 and the next double: it rounds to the even one, 1, and anything above it to the next.
  const std::string halfway = "1.00000000000000011102230246251565404236316680908203125";
  const std::string zeros900(900, '0');
  const std::string zeros1M(1 << 20, '0');
  struct Case {
    std::string text;
    bool accepted;
    std::string canonical;  // when it is worth showing
  };
  const Case cases[] = {
      {"15", true, "0.15e2"},
      {"-0.00123e-2", true, "-0.123e-4"},
      {"0", true, "0"},
      {"-0", true, "-0"},
      {"0.000", true, "0e0"},
      {"-0e999999999", true, "-0e0"},
      {"1e400", false, "0.1e401"},
      {"-1e400", false, "-0.1e401"},
      {"1e-400", true, "0.1e-399"},
      {"1e-401", true, "0.1e-400"},
      {"1e-402", true, "0e0"},
      {"-1.5e-1000", true, "-0e0"},
      // Around the largest double, as glibc's strtod rounds them.
      {"1.7976931348623157e308", true, ""},
      {"1.7976931348623158e308", true, ""},
      {"1.797693134862315807937e308", true, ""},
      {"1.797693134862315808e308", false, ""},
      {"1.7976931348623159e308", false, ""},
      {"-1.7976931348623159e308", false, ""},
      {midpoint, false, ""},
      {midpoint + "." + zeros900 + "1", false, ""},
      {midpointLess, true, ""},
      {midpointLess + "." + std::string(900, '9'), true, ""},
      {"0." + midpoint + "e309", false, ""},
      {"0.0000" + midpointLess + "e313", true, ""},
      // Long integers: 10^308 - 1 is a double, 10^309 - 1 and more overflow.
      {std::string(308, '9'), true, ""},
      {std::string(309, '9'), false, ""},
      {std::string(310, '9'), false, ""},
      {"1" + std::string(400, '0'), false, "0.1e401"},
      {"0." + std::string(400, '1'), true, ""},
      // Digits past the kept ones still count for the point, and leading zeros of a fraction against it.
      {"1" + std::string(999, '0') + "e-690", false, ""},
      {"1" + std::string(999, '0') + "e-700", true, ""},
      {"0." + std::string(90, '0') + "1e400", false, ""},
      {"0." + std::string(91, '0') + "1e400", true, ""},
      {"0." + zeros900 + "1e1200", true, ""},
      {"0." + zeros900 + "1e400", true, "0e0"},
      // Exponents of any length: leading zeros, and values far past any counter.
      {"1e" + zeros1M + "308", true, "0.1e309"},
      {"1e" + zeros1M + "309", false, "0.1e310"},
      {"1e-" + zeros1M + "400", true, "0.1e-399"},
      {"1e" + std::string(40, '9'), false, "0.1e401"},
      {"1e-" + std::string(40, '9'), true, "0e0"},
      {"0." + zeros1M + "1e" + std::to_string((1 << 20) + 309), true, ""},
      {"0." + zeros1M + "1e" + std::to_string((1 << 20) + 310), false, ""},
      // A tie between two doubles goes to the even one; a nonzero digit far past the kept ones breaks the tie.
      {halfway, true, ""},
      {halfway + zeros900 + "1", true, ""},
      {"0." + std::string(1 << 20, '1'), true, ""},
      {std::string(1 << 20, '1'), false, "0.1e401"},
  };
  for (const Case& c : cases) {
    const std::string shown = c.text.substr(0, 40) + (c.text.size() > 40 ? "…" : "");
    NumberReader n;
    ASSERT_EQ(feed(n, c.text), c.text.size()) << shown;
    ASSERT_TRUE(n.Whole()) << shown;
    const std::string canonical(n.Canonical());
    EXPECT_LE(canonical.size(), NumberReader::keptDigits + 16) << shown;
    EXPECT_EQ(canonical[0], c.text[0] == '-' ? '-' : '0') << shown;
    if (!c.canonical.empty()) {
      EXPECT_EQ(canonical, c.canonical) << shown;
    }
    EXPECT_EQ(Value::accept(c.text), c.accepted) << shown;
    EXPECT_EQ(Value::accept(canonical), c.accepted) << shown << " as " << canonical;
    // The same double, so that any reader of the value would see what the whole number gives.
    const double whole = std::strtod(c.text.c_str(), nullptr);
    const double shortened = std::strtod(canonical.c_str(), nullptr);
    EXPECT_TRUE(whole == shortened || (std::isinf(whole) && std::isinf(shortened))) << shown << " as " << canonical;
  }
  EXPECT_EQ(std::strtod((halfway + zeros900 + "1").c_str(), nullptr), std::nextafter(1.0, 2.0));
}

TEST(NumberReaderTest, ABeginningReadsAsOneTheLibraryRefusesAtTheNextByte) {
  struct Case {
    const char* text;
    const char* canonical;
  };
  for (const Case& c : {Case{"-", "-0."}, Case{"1.", "0."}, Case{"1e", "0."}, Case{"-2E+", "-0."}, Case{"--1", "-0."}}) {
    NumberReader n;
    (void)feed(n, c.text);
    ASSERT_TRUE(n.Partial()) << c.text;
    EXPECT_EQ(n.Canonical(), c.canonical) << c.text;
    for (const char* next : {"", "}", "x", "-", ".", "e"}) {
      EXPECT_FALSE(Value::accept("[" + std::string(n.Canonical()) + next + "]")) << c.text << next;
    }
  }
}

TEST(NumberReaderTest, NumbersOfAnyLengthNeedNoMemory) {
  const std::string digits(1 << 20, '7');
  for (const std::string& text : {digits, "-" + digits + "." + digits + "e-" + digits, "0." + digits}) {
    const long allocations = calvimere::testing::CountAllocations([&] {
      NumberReader n;
      (void)feed(n, text);
      (void)n.Canonical();
    });
    EXPECT_EQ(allocations, 0) << text.substr(0, 3);
  }
}

// Where the library stops reading `text` (counted from one, as it counts), or npos when it takes the whole text.
std::size_t refusedAt(const std::string& text) {
  struct Events : nlohmann::json_sax<Value> {
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return true; }
    bool key(string_t&) override { return true; }
    bool end_object() override { return true; }
    bool start_array(std::size_t) override { return true; }
    bool end_array() override { return true; }
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) override {
      at = position;
      return false;
    }
    std::size_t at = std::string::npos;
  } events;
  (void)Value::sax_parse(text, &events);
  return events.at;
}

TEST(ShortNumbersTest, TheLibraryReadsTheShortTextAsTheWholeText) {
  const std::size_t bound = ShortNumbers::longNumber;
  const std::string ones(bound, '1');  // any number of these overflows a double
  const std::string zeros(bound, '0');
  struct Case {
    std::string text;
    std::size_t cuts;     // long numbers in the text
    std::string stays{};  // a part of the text that stays as it is
  };
  std::vector<Case> cases = {
      // A number of the bound's length stays; one byte more and it is short.
      {"[" + ones + "]", 0},
      {"[" + ones + "1]", 1},
      {ones + "1", 1},
      {"{\"a\":-0." + zeros + "5e-3,\"b\":[0." + ones + ", 2]}", 2},
      {"[1e-" + ones + ", -1e-" + zeros + "7, 0.0" + zeros + ", 12" + zeros + "e-" + std::to_string(bound) + "]", 4},
      {"[1e" + ones + "]", 1},
      {"[-" + ones + ".0" + ones + "E+2,\"" + ones + ones + "\"]", 1},
      // Texts inside strings are no numbers, also after escaped quotes.
      {"[\"\\\"" + ones + ones + "\"]", 0},
      {"{\"" + ones + ones + "\":1}", 0},
      // Refused texts: each refused where the library refuses the whole one.
      {"[" + ones + ".]", 1},
      {"[" + ones + "e+x]", 1},
      {"[" + ones + "1-" + ones + "]", 2},
      // In a long run, a number of the bound's length stays beside a longer one.
      {"[" + ones + "-" + ones + "1]", 1, ones + "-"},
      {"[" + ones + "1,]", 1},
      {"[1," + ones + "1 2]", 1},
      {"{\"a\":" + ones + "1 \"b\"}", 1},
  };
  // Wherever the number stands in the text.
  for (const std::size_t pad : {std::size_t{1}, bound / 2 - 1, bound / 2, bound / 2 + 1, bound - 1, 3 * bound / 2 + 7}) {
    cases.push_back({"[" + std::string(pad, ' ') + ones + "]", 0});
    cases.push_back({"[" + std::string(pad, ' ') + ones + "1]", 1});
    cases.push_back({"[" + std::string(pad, ' ') + "-" + zeros.substr(1) + "]", 0});
    cases.push_back({"[" + std::string(pad, ' ') + "-0." + zeros + "]", 1});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 12) + "... " + std::to_string(c.text.size()) + " bytes");
    const std::optional<ShortNumbers> s = ShortNumbers::Of(c.text);
    ASSERT_EQ(s.has_value(), c.cuts > 0);
    if (!s) continue;
    if (!c.stays.empty()) {
      EXPECT_NE(s->text().find(c.stays), std::string::npos);
    }
    EXPECT_LT(s->text().size(), c.text.size() - c.cuts * (bound - 900));
    const std::size_t whole = refusedAt(c.text);
    const std::size_t shortened = refusedAt(s->text());
    ASSERT_EQ(whole == std::string::npos, shortened == std::string::npos);
    if (whole == std::string::npos) {
      EXPECT_EQ(Value::parse(s->text()), Value::parse(c.text));
    } else {
      // The library counts bytes from one.
      EXPECT_EQ(s->OriginalOffset(shortened - 1) + 1, whole);
    }
  }
}

TEST(ShortNumbersTest, OffsetsMapBackAroundEachShortNumber) {
  const std::string n(ShortNumbers::longNumber + 1, '3');
  const std::string text = "[" + n + "," + n + "]";
  const std::optional<ShortNumbers> s = ShortNumbers::Of(text);
  ASSERT_TRUE(s);
  const std::string& t = s->text();
  const std::size_t first = 1;
  const std::size_t second = t.find(',') + 1;
  ASSERT_EQ(t.substr(0, second), "[" + t.substr(first, second - 2) + ",");
  const std::size_t size = second - 2;
  const struct {
    std::size_t at, original;
  } cases[] = {
      {0, 0},
      {first, n.size()},
      {first + size - 1, n.size()},
      {first + size, 1 + n.size()},
      {second, 1 + 2 * n.size()},
      {second + size - 1, 1 + 2 * n.size()},
      {second + size, text.size() - 1},
      {t.size(), text.size()},
  };
  for (const auto& c : cases) EXPECT_EQ(s->OriginalOffset(c.at), c.original) << c.at;
}

}  // namespace
}  // namespace calvimere::base::json
