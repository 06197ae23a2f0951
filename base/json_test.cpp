/*
 * Tests for the JSON layer: writing trees in each mode, string escaping, float text, parsing whole
 * texts and stream prefixes, and typed field reads. Expected trees come either from golden strings
 * or from the library's own `Value::parse(...).dump()`, so `Parse` is checked against the decoder
 * it wraps. Allocation faults are injected one allocation at a time to show that running out of
 * memory gives an error and never a wrong tree. `Fields` is read in chains where each call fills
 * an output only on success, and the first failing key is remembered.
 */
#include "base/json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>

#include "testing/alloc_fault.h"

namespace calvimere::base::json {
namespace {

using ::testing::HasSubstr;

// One tree holding what every writing mode must handle: quotes, a newline, U+2028, HTML-sensitive
// characters, a byte that is not UTF-8, a non-ASCII key, the largest unsigned 64-bit number, and
// empty and nested containers. Keys are inserted out of order ("z" before "a") so sorting shows in
// the output.
Value sample() {
  Value v = Value::object();
  v["name"] = "T <1> & \"q\"\n\xe2\x80\xa8";
  v["id"] = 42;
  v["list"] = Value::array({1, -2, 0.5, true, nullptr, Value::array(), Value::object()});
  v["nested"] = Value::object();
  v["nested"]["z"] = "\xff";
  v["nested"]["a"] = 1;
  v["\xc3\xa9"] = false;  // é: its first byte sorts after every ASCII key
  v["Big"] = std::numeric_limits<std::uint64_t>::max();
  return v;
}

TEST(JsonWriteTest, GoldenTextForEveryMode) {
  struct Case {
    WriteOptions opt;
    std::string_view want;
  };
  const Case cases[] = {
      {{},
       R"({"name":"T <1> & \"q\"\n\u2028","id":42,"list":[1,-2,0.5,true,null,[],{}],"nested":{"z":"\ufffd","a":1},)"
       "\"\xc3\xa9\":false,\"Big\":18446744073709551615}"},
      {{.sortKeys = true},
       R"({"Big":18446744073709551615,"id":42,"list":[1,-2,0.5,true,null,[],{}],"name":"T <1> & \"q\"\n\u2028",)"
       "\"nested\":{\"a\":1,\"z\":\"\\ufffd\"},\"\xc3\xa9\":false}"},
      {{.htmlSafe = true},
       R"({"name":"T \u003c1\u003e \u0026 \"q\"\n\u2028","id":42,"list":[1,-2,0.5,true,null,[],{}],)"
       "\"nested\":{\"z\":\"\\ufffd\",\"a\":1},\"\xc3\xa9\":false,\"Big\":18446744073709551615}"},
      {{.indent = true},
       "{\n"
       "  \"name\": \"T <1> & \\\"q\\\"\\n\\u2028\",\n"
       "  \"id\": 42,\n"
       "  \"list\": [\n"
       "    1,\n"
       "    -2,\n"
       "    0.5,\n"
       "    true,\n"
       "    null,\n"
       "    [],\n"
       "    {}\n"
       "  ],\n"
       "  \"nested\": {\n"
       "    \"z\": \"\\ufffd\",\n"
       "    \"a\": 1\n"
       "  },\n"
       "  \"\xc3\xa9\": false,\n"
       "  \"Big\": 18446744073709551615\n"
       "}"},
      {{.indent = true, .sortKeys = true, .htmlSafe = true},
       "{\n"
       "  \"Big\": 18446744073709551615,\n"
       "  \"id\": 42,\n"
       "  \"list\": [\n"
       "    1,\n"
       "    -2,\n"
       "    0.5,\n"
       "    true,\n"
       "    null,\n"
       "    [],\n"
       "    {}\n"
       "  ],\n"
       "  \"name\": \"T \\u003c1\\u003e \\u0026 \\\"q\\\"\\n\\u2028\",\n"
       "  \"nested\": {\n"
       "    \"a\": 1,\n"
       "    \"z\": \"\\ufffd\"\n"
       "  },\n"
       "  \"\xc3\xa9\": false\n"
       "}"},
  };
  for (const auto& c : cases) {
    // sample() is rebuilt for each case, so no mode can see changes left by another.
    EXPECT_EQ(Write(sample(), c.opt), c.want);
  }
}

// Indentation never breaks open an empty container, and it leaves top-level scalars unchanged.
TEST(JsonWriteTest, TopLevelAndEmptyContainers) {
  for (bool indent : {false, true}) {
    const WriteOptions opt{.indent = indent};
    EXPECT_EQ(Write(Value::object(), opt), "{}");
    EXPECT_EQ(Write(Value::array(), opt), "[]");
    EXPECT_EQ(Write(Value(), opt), "null");
    EXPECT_EQ(Write(Value("x"), opt), R"("x")");
    EXPECT_EQ(Write(Value(std::numeric_limits<std::int64_t>::min()), opt), "-9223372036854775808");
  }
  Value nested = Value::array({Value::array({Value::object()})});
  // Each nesting level adds two spaces, and a closing bracket goes back to its opener's indent.
  EXPECT_EQ(Write(nested, {.indent = true}), "[\n  [\n    {}\n  ]\n]");
}

// Sorting uses unsigned byte order. "" comes first, "B" (0x42) before "a" (0x61), "a" before "ab"
// because a prefix sorts first, and "ab" before "a\x7f" because 'b' is 0x62. "\xc3\xa9" comes last
// because 0xC3 is above every ASCII byte; a signed char comparison would put it first.
TEST(JsonWriteTest, SortsKeysByUnsignedBytes) {
  Value v = Value::object();
  for (const char* k : {"\xc3\xa9", "b", "B", "", "a\x7f", "ab", "a"}) v[k] = 0;
  EXPECT_EQ(Write(v, {.sortKeys = true}), "{\"\":0,\"B\":0,\"a\":0,\"ab\":0,\"a\x7f\":0,\"b\":0,\"\xc3\xa9\":0}");
}

TEST(JsonWriteTest, StringEscapes) {
  struct Case {
    std::string_view in;
    std::string_view want;
    std::string_view wantHtmlSafe;
  };
  const Case cases[] = {
      {"", R"("")", R"("")"},
      {std::string_view("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")", R"("\u0000\u0001\u001f")"},
      {"\b\f\t\r\n", R"("\u0008\u000c\t\r\n")", R"("\u0008\u000c\t\r\n")"},
      {"\"\\/\x7f", "\"\\\"\\\\/\x7f\"", "\"\\\"\\\\/\x7f\""},
      {"</script>&", R"("</script>&")", R"("\u003c/script\u003e\u0026")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")", R"("\u2028\u2029")"},
      {"\xc3\xa9\xf0\x9f\x98\x80\xef\xbf\xbd", "\"\xc3\xa9\xf0\x9f\x98\x80\xef\xbf\xbd\"",
       "\"\xc3\xa9\xf0\x9f\x98\x80\xef\xbf\xbd\""},
      {"a\xff" "b", R"("a\ufffdb")", R"("a\ufffdb")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd")"},  // an encoded surrogate
      {"\xe2\x82", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendString(out, c.in);
    EXPECT_EQ(out, c.want);
    out.clear();
    AppendString(out, c.in, true);
    EXPECT_EQ(out, c.wantHtmlSafe);
    // Writing a string value must give the same text as AppendString without htmlSafe.
    EXPECT_EQ(Write(Value(std::string(c.in))), c.want);
  }
}

// Plain notation holds up to 1e20, and 1e21 switches to an exponent with an explicit "+". Small
// numbers stay plain down to 0.000001 and switch at 1e-7. NaN and infinity have no JSON number, so
// they are written as null.
TEST(JsonWriteTest, FloatsInShortestRoundTripText) {
  struct Case {
    double in;
    std::string_view want;
  };
  const Case cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {0.1, "0.1"},
      {0.25, "0.25"},
      {1.0 / 3, "0.3333333333333333"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123456789.125, "123456789.125"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Write(Value(c.in)), c.want) << c.in;
  }
  // A fixed seed makes the run repeatable. Each of the 20000 random 64-bit patterns is
  // reinterpreted as a double, non-finite ones are skipped, and strtod of the written text must
  // give back exactly the same double.
  std::mt19937_64 rng(7);
  for (int k = 0; k < 20000; ++k) {
    const std::uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    if (!std::isfinite(d)) continue;
    const std::string text = Write(Value(d));
    ASSERT_EQ(std::strtod(text.c_str(), nullptr), d) << text;
  }
}

// White space around the single value is allowed.
TEST(JsonParseTest, ReadsOneValue) {
  auto v = Parse(" \n{\"a\":[1,-2,2.5,\"x\",true,null],\"b\":{}}\t ");
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ(Write(*v), R"({"a":[1,-2,2.5,"x",true,null],"b":{}})");

  auto dup = Parse(R"({"a":1,"b":2,"a":3})");
  ASSERT_TRUE(dup);
  // The duplicate "a" keeps its first position, before "b", and takes the value 3.
  EXPECT_EQ(Write(*dup), R"({"a":3,"b":2})");  // the last one wins

  // 2^63 is one past the int64 range, yet it is written back digit for digit rather than as a
  // float.
  auto scalar = Parse("9223372036854775808");
  ASSERT_TRUE(scalar);
  EXPECT_EQ(Write(*scalar), "9223372036854775808");

  // The tree is the library's own reading of the text: members in the order of their first appearance, each with its
  // last value, in objects of a few members and of many, at any depth.
  std::string many = "{";
  // 40 members over 25 distinct keys, so k0 to k14 each appear twice with different values.
  for (int i = 0; i < 40; ++i) many += "\"k" + std::to_string(i % 25) + "\":[" + std::to_string(i) + ",{\"x\":" + std::to_string(i) + "}],";
  // Adds duplicates nested inside a duplicated key, and a duplicated empty key whose value changes
  // type.
  many += "\"k3\":{\"k3\":1,\"k3\":[2]},\"\":0,\"\":{}}";
  for (const std::string& text : {std::string(R"({"b":{"a":1,"c":[],"a":{"d":2}},"b":[{"e":1,"e":2}],"z":null})"), many,
                                  std::string(R"([{"a":1},{"a":2,"b":3,"a":4},[[{}]]])")}) {
    auto got = Parse(text);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(Write(*got), Value::parse(text).dump()) << text;
  }
}

// The counted run tells how many allocations one Parse makes. Each pass refuses allocation i,
// either only that one (Once) or every one from i on (FromThenOn).
TEST(JsonParseTest, RunningOutOfMemoryIsAnErrorNeverTheEnd) {
  if (!testing::AllocationFaultsAvailable()) GTEST_SKIP() << "no allocation can be refused in this build";
  // Objects of a few members and of many, duplicates, nesting, long strings, and damage at the very end, so that a
  // refusal can meet the reading, the building, the error and the letting go of a tree at every stage.
  std::string text = R"({"a":[1,2.5,"x",true,null,{"b":{"c":[[]]}}],"a":{"d":"e"},"s":")" + std::string(300, 's') +
                     "\",\"m\":{";
  for (int i = 0; i < 30; ++i) text += "\"k" + std::to_string(i % 20) + "\":[\"" + std::to_string(i) + "\"],";
  text += R"("z":{}}})";
  // The expected text is produced before any refusal is armed.
  const std::string want = Value::parse(text).dump();
  // The trailing " x" makes the text fail as trailing data, so a refusal can meet the error path
  // as well.
  const std::string damaged = text + " x";
  const std::string& whole = text;
  for (const testing::Refusal refusal : {testing::Refusal::Once, testing::Refusal::FromThenOn}) {
    for (const std::string* in : {&whole, &damaged}) {
      const long n = testing::CountAllocations([&] { (void)Parse(*in); });
      // More than 50 allocations shows that the text is large enough to reach every stage.
      ASSERT_GT(n, 50);
      long refused = 0;
      for (long i = 0; i < n; ++i) {
        std::optional<Tree> kept;
        bool outOfMemoryTold = false;
        {
          testing::FailAllocation fail(i, testing::AllocationThreads::This, refusal);
          auto r = Parse(*in);  // read, and let go of what was read, while allocations are refused
          if (r) {
            kept.emplace(std::move(*r));  // moving needs no memory
          } else {
            outOfMemoryTold = r.error().Has(outOfMemory);
          }
          if (fail.Failed()) ++refused;
        }
        // A Parse that succeeds under a refusal must still give the full tree, never a cut-down
        // one.
        if (kept) {
          EXPECT_EQ(Write(*kept), want) << "allocation " << i;
        } else if (in == &whole) {
          EXPECT_TRUE(outOfMemoryTold) << "allocation " << i << ": a whole text read as damaged";
        }
      }
      // More than half the indices must really have refused something, which shows the refusals
      // reached Parse itself.
      EXPECT_GT(refused, n / 2);
    }
  }
  // A whole tree is let go with no memory at all.
  auto tree = Parse(text);
  ASSERT_TRUE(tree);
  // Refusing from allocation 0 on means that any allocation during the destruction below would be
  // caught.
  testing::FailAllocation none(0, testing::AllocationThreads::This, testing::Refusal::FromThenOn);
  { Tree gone = std::move(*tree); }
  EXPECT_FALSE(none.Failed());
}

// Bad text inside strings is read as U+FFFD instead of failing, both as raw bytes and as unpaired
// surrogate escapes.
TEST(JsonParseTest, RepairsBadTextInsideStrings) {
  struct Case {
    std::string_view in;
    std::string_view want;  // the string read, as UTF-8
  };
  const Case cases[] = {
      {"\"a\xff" "b\"", "a\xef\xbf\xbd" "b"},
      {"\"\xed\xa0\x80\"", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"\"\xef\xbf\xbd\"", "\xef\xbf\xbd"},
      {R"("\ud800")", "\xef\xbf\xbd"},                        // lone high half
      {R"("x\udc00y")", "x\xef\xbf\xbdy"},                    // lone low half
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},              // a real pair stays
      {R"("\ud800\ud83d\ude00")", "\xef\xbf\xbd\xf0\x9f\x98\x80"},
      {R"("\\ud800")", "\\ud800"},                            // an escaped backslash, no escape
  };
  for (const auto& c : cases) {
    auto v = Parse(c.in);
    ASSERT_TRUE(v) << c.in << ": " << v.error().text();
    EXPECT_EQ(v->value().get<std::string>(), c.want) << c.in;
  }
}

// Positions count from 1, and an error at the end of input names one past the last byte: "" gives
// 1, "   " gives 4, and in "{} x" the 'x' is byte 4.
TEST(JsonParseTest, ErrorsTellTheBytePosition) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  // A long number reaches the decoder as a short text; positions still count the original bytes.
  const std::string digits(5000, '1');
  // The 5000 digits sit at bytes 2 to 5001, and the overflow is reported at the last one.
  const std::string longOverflow = "[" + digits + "]";
  const std::string afterLong = "[\"\xff\",0." + digits + " 2]";
  // find(" 2]") is the 0-based index of the space. Adding 2 gives the 1-based position of the '2',
  // where the missing comma is found.
  const std::string afterLongAt = "parse error at byte " + std::to_string(afterLong.find(" 2]") + 2) + ": ";
  const Case cases[] = {
      {longOverflow, "parse error at byte 5001: number overflow parsing '0.1e401'"},
      {afterLong, afterLongAt},
      {"", "parse error at byte 1: syntax error while parsing value - unexpected end of input"},
      {"   ", "parse error at byte 4: "},
      {"{} x", "parse error at byte 4: "},
      {"{}{}", "parse error at byte 3: "},
      {"nul", "parse error at byte 4: syntax error while parsing value - invalid literal"},
      {"[1,]", "parse error at byte 4: "},
      {"{\"a\" 1}", "parse error at byte 6: "},
      {"[\"\xff\xff\",\xff]", "parse error at byte 7: "},  // positions count the original bytes
      {"1e400", "parse error at byte 5: number overflow"},
      {"{\"a\":01}", "parse error at byte 7: "},
      // A NUL byte ends nothing: it and what follows are trailing data.
      {std::string_view("{\"selected\":\"x\"}\0garbage{[", 26), "parse error at byte 17: "},
      {std::string_view("{}\0", 3), "parse error at byte 3: "},
      {std::string_view("12 \0", 4), "parse error at byte 4: "},
      {std::string_view("\0{}", 3), "parse error at byte 1: "},
  };
  for (const auto& c : cases) {
    auto v = Parse(c.in);
    ASSERT_FALSE(v) << c.in;
    EXPECT_THAT(v.error().text(), HasSubstr(std::string(c.want))) << c.in;
  }
}

// 512 levels parse. The 513th '[' is byte 513 and is where the error is told.
TEST(JsonParseTest, RefusesDeepNestingWithoutCrashing) {
  const std::string ok = std::string(512, '[') + std::string(512, ']');
  EXPECT_TRUE(Parse(ok));
  const std::string over = std::string(513, '[') + std::string(513, ']');
  auto r = Parse(over);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "parse error at byte 513: nesting deeper than 512 levels");

  // 100000 levels must give the nesting error, not exhaust the stack: all opens, balanced, and a
  // chain of objects.
  for (const std::string& deep : {std::string(100000, '['), std::string(100000, '[') + std::string(100000, ']'),
                                  [] {
                                    std::string s;
                                    for (int k = 0; k < 100000; ++k) s += "{\"a\":";
                                    return s;
                                  }()}) {
    auto d = Parse(deep);
    ASSERT_FALSE(d);
    EXPECT_THAT(d.error().text(), HasSubstr("nesting deeper than 512 levels"));
    // ParsePrefix calls the unfinished text complete, because too much depth can never be cured by
    // more bytes.
    const Prefix p = ParsePrefix(deep);
    EXPECT_TRUE(p.complete);
    EXPECT_THAT(p.error, HasSubstr("nesting deeper than 512 levels"));
  }
}

// `used` counts leading white space but not the bytes after the value: two spaces plus the 14-byte
// object give 16.
TEST(JsonParsePrefixTest, FramesOneValueOffAStream) {
  struct Case {
    std::string_view in;
    std::optional<std::string_view> value;  // as written compact
    std::size_t used;
    bool complete;
    bool error;
  };
  const std::string digits(5000, '7');
  const std::string longThenMore = "[0." + digits + "] rest";
  const std::string longAtTheEnd = "0." + digits;
  const std::string longThenBrace = "0." + digits + "}";
  // 5004 is "[0." (3 bytes) plus 5000 digits plus "]". A number at the very end stays incomplete,
  // but with "}" after it the number ends at 5002 and the brace is not used.
  const Case cases[] = {
      {longThenMore, "[0.7777777777777778]", 5004, true, false},
      {longAtTheEnd, std::nullopt, 0, false, false},  // more digits may follow
      {longThenBrace, "0.7777777777777778", 5002, true, false},
      {R"({"op":"status"})", R"({"op":"status"})", 15, true, false},
      {R"(  {"op":"start"}{"op":"stop"})", R"({"op":"start"})", 16, true, false},
      {"{\"a\":1}\n", R"({"a":1})", 7, true, false},
      {"[1]x", "[1]", 3, true, false},
      {"null", "null", 4, true, false},
      {"\"a\xff" "b\"rest", "\"a\xef\xbf\xbd" "b\"", 5, true, false},
      {"-", std::nullopt, 0, false, false},
      {"1.", std::nullopt, 0, false, false},
      {"[1", std::nullopt, 0, false, false},
      {"[1 2", std::nullopt, 0, true, true},
      {"12 ", "12", 2, true, false},
      {"-1}", "-1", 2, true, false},
      {"", std::nullopt, 0, false, false},
      {" \n ", std::nullopt, 0, false, false},
      {R"({"op":"sta)", std::nullopt, 0, false, false},
      {R"({"op":"\)", std::nullopt, 0, false, false},
      {R"({"op")", std::nullopt, 0, false, false},
      {"[1,", std::nullopt, 0, false, false},
      {"tru", std::nullopt, 0, false, false},
      {"12", std::nullopt, 0, false, false},  // more digits may follow
      {"{\"a\xe2\x82", std::nullopt, 0, false, false},
      {"x", std::nullopt, 0, true, true},
      {"trux", std::nullopt, 0, true, true},
      {R"({"a" 1)", std::nullopt, 0, true, true},
      {"}{}", std::nullopt, 0, true, true},
  };
  for (const auto& c : cases) {
    const Prefix p = ParsePrefix(c.in);
    EXPECT_EQ(p.value.has_value(), c.value.has_value()) << c.in;
    if (p.value && c.value) {
      EXPECT_EQ(Write(*p.value), *c.value) << c.in;
    }
    EXPECT_EQ(p.used, c.used) << c.in;
    EXPECT_EQ(p.complete, c.complete) << c.in;
    EXPECT_EQ(!p.error.empty(), c.error) << c.in << ": " << p.error;
  }
}

// Every cut stops short of the whole value, including cuts inside the config string, whose escaped
// quotes and braces must not count as structure.
TEST(JsonParsePrefixTest, EveryCutOfARequestIsIncompleteUntilWhole) {
  const std::string request = R"({"op":"start","config":"{\"log\":{}}","n":[1,2.5e3,-7],"t":true})";
  for (std::size_t cut = 0; cut < request.size(); ++cut) {
    const Prefix p = ParsePrefix(std::string_view(request).substr(0, cut));
    EXPECT_FALSE(p.complete) << cut;
    EXPECT_FALSE(p.value) << cut;
    EXPECT_TRUE(p.error.empty()) << cut;
  }
  // The start of a second value after the first does not change `used`.
  const Prefix whole = ParsePrefix(request + "{\"op\":");
  ASSERT_TRUE(whole.value);
  EXPECT_EQ(whole.used, request.size());
}

// Each read fills its output only on success, so 77 survives every failure. Null and absent keys
// count as success and leave the output alone. 2^63, 1.0 and 1e3 all fail as Int.
TEST(JsonFieldsTest, TypedReads) {
  auto doc = Parse(R"({"i":5,"neg":-3,"max":9223372036854775807,"min":-9223372036854775808,
    "over":9223372036854775808,"f":1.0,"e":1e3,"s":"x","b":true,"n":null,"l":["a","b"],"mixed":["a",1],"empty":[]})");
  ASSERT_TRUE(doc) << doc.error().text();

  struct IntCase {
    std::string_view key;
    std::int64_t want;
    bool ok;
  };
  const IntCase ints[] = {
      {"i", 5, true},          {"neg", -3, true},   {"max", INT64_MAX, true}, {"min", INT64_MIN, true},
      {"over", 77, false},     {"f", 77, false},    {"e", 77, false},         {"s", 77, false},
      {"b", 77, false},        {"l", 77, false},    {"n", 77, true},          {"absent", 77, true},
      {"I", 77, true},  // keys match exactly
  };
  for (const auto& c : ints) {
    std::int64_t out = 77;
    Fields f(*doc);
    f.Int(c.key, out);
    EXPECT_EQ(out, c.want) << c.key;
    EXPECT_EQ(f.ok(), c.ok) << c.key;
    EXPECT_EQ(f.failedKey(), c.ok ? "" : c.key) << c.key;
  }

  // An optional output stays empty for null.
  std::optional<std::int64_t> optInt;
  EXPECT_TRUE(Fields(*doc).Int("n", optInt).ok());
  EXPECT_FALSE(optInt);

  bool b = false;
  std::optional<bool> ob;
  EXPECT_TRUE(Fields(*doc).Bool("b", b).Bool("n", ob).ok());
  EXPECT_TRUE(b);
  EXPECT_FALSE(ob);
  EXPECT_FALSE(Fields(*doc).Bool("i", ob).ok());
  EXPECT_FALSE(Fields(*doc).Bool("s", ob).ok());
  EXPECT_FALSE(ob);

  std::string s = "keep";
  std::optional<std::string> os;
  EXPECT_TRUE(Fields(*doc).Text("n", s).Text("absent", os).ok());
  EXPECT_EQ(s, "keep");
  EXPECT_FALSE(os);
  EXPECT_TRUE(Fields(*doc).Text("s", s).ok());
  EXPECT_EQ(s, "x");
  EXPECT_FALSE(Fields(*doc).Text("i", os).ok());
  EXPECT_FALSE(os);

  std::optional<std::vector<std::string>> list;
  EXPECT_TRUE(Fields(*doc).Texts("n", list).ok());
  EXPECT_FALSE(list);  // null and [] stay apart
  EXPECT_TRUE(Fields(*doc).Texts("empty", list).ok());
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
  EXPECT_TRUE(Fields(*doc).Texts("l", list).ok());
  EXPECT_EQ(*list, (std::vector<std::string>{"a", "b"}));
  std::vector<std::string> plain{"keep"};
  Fields mixed(*doc);
  // After "mixed" fails, the chain goes on. "s" is no list of strings either, yet failedKey stays
  // "mixed", and "l" is still read into plain.
  mixed.Texts("mixed", plain).Texts("s", plain).Texts("l", plain);
  EXPECT_FALSE(mixed.ok());
  EXPECT_EQ(mixed.failedKey(), "mixed");  // the first failure is reported
  EXPECT_EQ(plain, (std::vector<std::string>{"a", "b"}));  // later good fields are still read

  // Get answers nullptr both for null and for a missing key.
  EXPECT_EQ(Fields(*doc).Get("n"), nullptr);
  EXPECT_EQ(Fields(*doc).Get("absent"), nullptr);
  ASSERT_NE(Fields(*doc).Get("l"), nullptr);
  EXPECT_TRUE(Fields(*doc).Get("l")->is_array());
}

// A Fields over anything but an object is already failed before any read, leaves outputs unchanged
// and finds no members.
TEST(JsonFieldsTest, NotAnObjectFailsAtOnce) {
  for (const Value& v : {Value::array(), Value(), Value("x"), Value(1)}) {
    std::int64_t i = 3;
    Fields f(v);
    EXPECT_FALSE(f.ok());
    f.Int("a", i);
    EXPECT_EQ(i, 3);
    EXPECT_EQ(f.Get("a"), nullptr);
  }
}

}  // namespace
}  // namespace calvimere::base::json
