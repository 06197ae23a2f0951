#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "base/json.h"

namespace calvimere::base::json {
namespace {

// Writes each event as a short word; stops after `stopAfter` events when set.
class Trace final : public Events {
 public:
  explicit Trace(int stopAfter = -1) : stopAfter_(stopAfter) {}

  bool Null() override { return add("n"); }
  bool Boolean(bool v) override { return add(v ? "t" : "f"); }
  bool Integer(std::int64_t v) override { return add("i" + std::to_string(v)); }
  bool Unsigned(std::uint64_t v) override { return add("u" + std::to_string(v)); }
  bool Float(double v) override { return add("d" + std::to_string(v)); }
  bool String(std::string& v) override {
    taken = std::move(v);
    return add("s:" + taken);
  }
  bool Key(std::string& v) override { return add("k:" + std::move(v)); }
  bool StartObject() override { return add("{"); }
  bool EndObject() override { return add("}"); }
  bool StartArray() override { return add("["); }
  bool EndArray() override { return add("]"); }

  std::string out;
  std::string taken;

 private:
  bool add(const std::string& word) {
    if (!out.empty()) out += ' ';
    out += word;
    return --stopAfter_ != 0;
  }
  int stopAfter_;
};

TEST(JsonWalkTest, HandsOverWhatParseReadsInDocumentOrder) {
  struct Case {
    std::string_view in;
    std::string_view events;
  };
  const Case cases[] = {
      {R"( {"a":[1,-2,2.5,"x",true,false,null],"b":{}} )",
       "{ k:a [ u1 i-2 d2.500000 s:x t f n ] k:b { } }"},
      {"18446744073709551615", "u18446744073709551615"},
      {"-9223372036854775808", "i-9223372036854775808"},
      // Repaired as Parse repairs: invalid UTF-8 and a lone surrogate escape read as U+FFFD.
      {"[\"a\xff\",\"\\ud800\"]", "[ s:a\xef\xbf\xbd s:\xef\xbf\xbd ]"},
      // Duplicate keys are events like any other: what they mean is the reader's to say.
      {R"({"a":1,"a":2})", "{ k:a u1 k:a u2 }"},
  };
  for (const Case& c : cases) {
    Trace t;
    auto r = Walk(c.in, t);
    ASSERT_TRUE(r) << c.in << ": " << r.error().text();
    EXPECT_EQ(t.out, c.events) << c.in;
  }
}

TEST(JsonWalkTest, RefusesWhatParseRefusesWithItsText) {
  const std::string texts[] = {
      "",
      "[1,]",
      "{\"a\" 1}",
      "[\"\xff\xff\",\xff]",
      "1e400",
      std::string("{\"a\":1}\0x", 9),
      std::string(513, '[') + std::string(513, ']'),
  };
  for (const std::string& text : texts) {
    Trace t;
    auto walked = Walk(text, t);
    auto parsed = Parse(text);
    ASSERT_FALSE(walked) << text;
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(walked.error().text(), parsed.error().text()) << text;
    EXPECT_FALSE(walked.error().Has(walkStopped)) << text;
  }
}

TEST(JsonWalkTest, EventsMayStopTheWalk) {
  Trace t(3);
  auto r = Walk(R"({"a":"long text","b":[1,2]})", t);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Has(walkStopped)) << r.error().text();
  EXPECT_EQ(t.out, "{ k:a s:long text");
  EXPECT_EQ(t.taken, "long text");  // the text was the handler's to take
}

// The limit counts containers open at once: many closed ones side by side are no depth.
TEST(JsonWalkTest, NestingCountsOnlyWhatIsOpen) {
  for (const std::string_view item : {"{}", "[]", "{\"a\":[{}]}"}) {
    std::string text = "[";
    for (int i = 0; i < 1000; ++i) text += std::string(item) + ",";
    text.back() = ']';
    Trace t;
    EXPECT_TRUE(Walk(text, t)) << item;
  }
}

}  // namespace
}  // namespace calvimere::base::json
