#include "helper/requestreader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/json.h"

namespace calvimere::helper {
namespace {

// A stream that hands out `in` in pieces of the sizes `piece` picks, and counts the reads.
struct pieces {
  std::string_view in;
  std::function<std::size_t()> piece;
  std::size_t pos = 0;
  int reads = 0;

  readFunc reader() {
    return [this](std::span<char> b) -> ssize_t {
      ++reads;
      const std::size_t n = std::min({b.size(), in.size() - pos, piece()});
      std::memcpy(b.data(), in.data() + pos, n);
      pos += n;
      return static_cast<ssize_t>(n);
    };
  }
};

std::string describe(const base::Result<request>& r) {
  return r ? "op=" + r->Op + " config=" + r->Config : "none";
}

// What the request means when the whole stream is decoded first and then read as a request.
std::string decodedFirst(std::string_view in) {
  const base::json::Prefix p = base::json::ParsePrefix(in);
  if (!p.value) return "none";
  return describe(decodeRequest(*p.value));
}

std::string streamed(std::string_view in, std::mt19937& rng) {
  pieces p{in, [&rng] { return 1 + rng() % 7; }};
  std::vector<char> chunk(64);
  return describe(readRequest(p.reader(), chunk));
}

// Random JSON-like text that leans on what the reader decides itself: member names, strings with every kind of
// escape, bad UTF-8 and surrogate halves, values of the wrong kind, nesting.
std::string randomValue(std::mt19937& rng, int depth) {
  auto pick = [&rng](std::initializer_list<const char*> l) { return std::string(l.begin()[rng() % l.size()]); };
  const auto kind = rng() % (depth > 3 ? 3 : 5);
  if (kind == 0) {
    std::string s = "\"";
    for (auto n = rng() % 5; n > 0; --n) {
      s += pick({"abc", "\\\"", "\\\\", "\\/", "\\b\\f\\n\\r\\t", "\\u0041", "\\u00e9", "\\ud83d\\ude00", "\\ud800",
                 "\\udc00", "\\ud800\\u0041", "\\uD83D\\uDE00", "\\u12", "\\x", "\xc3\xa9", "\xe2\x82\xac", "\xe2\x82",
                 "\xff", "\xc0\xaf", "\xed\xa0\x80", "\xf0\x9f\x98\x80", "\x01", "\\u0000", "op", " "});
    }
    return s + "\"";
  }
  if (kind == 1) return pick({"0", "-1.5e3", "1e400", "01", "-", "12", "true", "false", "null", "nul", "tru"});
  if (kind == 2) return pick({"\"status\"", "\"start\"", "\"\"", "null", "{}", "[]"});
  std::string s = kind == 3 ? "[" : "{";
  for (auto n = rng() % 4; n > 0; --n) {
    if (s.size() > 1) s += pick({",", ", ", " ,"});
    if (kind == 4) {
      s += pick({"\"op\"", "\"config\"", "\"o\\u0070\"", "\"opx\"", "\"x\"", "\"conf\"", "\"\xff\"", "op"});
      s += pick({":", " : ", ""});
    }
    s += randomValue(rng, depth + 1);
  }
  return s + (kind == 3 ? "]" : "}");
}

TEST(RequestReaderTest, MeansWhatTheDecodedValueMeansInAnyPieces) {
  std::vector<std::string> cases = {
      R"({"op":"status"})",
      R"({"op":"start","config":"{\"a\":\"\u003cb\u003e\"}"})",
      R"( {"x":[1,{"op":5}],"config":"c","op":"start","op2":1})",
      R"({"op":5,"op":"a"})",
      R"({"op":"a","op":null})",
      R"({"config":"big","config":7})",
      // A later text replaces an earlier one of the same name.
      R"({"op":"sta","op":"tus"})",
      R"({"op":"start","config":"{\"a\":","config":"{}"})",
      // A byte-order mark at the very start, and only there.
      "\xEF\xBB\xBF{\"op\":\"status\"}",
      "\xEF\xBB\xBFnull",
      " \xEF\xBB\xBF{}",
      "\xEF\xBB{}",
      "\xEF{}",
      // An operation name past the longest kept, cut where a character begins.
      "{\"op\":\"" + std::string(63, 'x') + "\xC3\xA9" + std::string(100, 'y') + "\"}",
      R"({"op":"\ud800\udc00\ud800x\udc00"})",
      "{\"op\":\"a\xff\xe2\x82z\xed\xa0\x80\"}",
      R"({"op":"status"}{"op":"stop"}garbage)",
      "null",
      "nullx",
      "{}",
      "{\"op\":\"a\"\x00}",
      "{\"op\":\"a\x00\"}",
      R"({"op":"sta)",
      "{\"a\":" + std::string(511, '[') + std::string(511, ']') + ",\"op\":\"deep\"}",
      "{\"a\":" + std::string(512, '[') + std::string(512, ']') + ",\"op\":\"deep\"}",
      R"(["status"])",
      R"("status")",
      "12",
      "",
  };
  std::mt19937 rng(20261216);
  for (int i = 0; i < 4000; ++i) {
    std::string s = rng() % 4 == 0 ? randomValue(rng, 0)
                                   : "{\"op\":" + randomValue(rng, 2) + ",\"config\":" + randomValue(rng, 2) + "}";
    if (rng() % 4 == 0) s = s.substr(0, rng() % (s.size() + 1));
    if (rng() % 8 == 0 && !s.empty()) s[rng() % s.size()] = "{}[]\":,\\ \x00\xff"[rng() % 12];
    cases.push_back(s);
  }
  int requests = 0;
  for (const std::string& c : cases) {
    const std::string want = decodedFirst(c);
    if (want != "none") ++requests;
    EXPECT_EQ(streamed(c, rng), want) << c;
  }
  EXPECT_GT(requests, 200) << "the cases hold enough requests";
}

TEST(RequestReaderTest, AValueThatIsNoRequestIsRefusedAtItsFirstPiece) {
  const std::string digits = "0." + std::string(1 << 20, '7');
  for (const std::string& stream : {digits, "[" + digits, "\"" + digits, "true" + digits, " \n-" + digits}) {
    pieces p{stream, [] { return std::size_t{4096}; }};
    std::vector<char> chunk(1 << 20);
    EXPECT_FALSE(readRequest(p.reader(), chunk)) << stream.substr(0, 8);
    EXPECT_EQ(p.reads, 1) << stream.substr(0, 8);
  }
}

TEST(RequestReaderTest, ALargeRequestIsReadOncePieceByPieceAndNothingAfterIt) {
  // 64 MiB of text with a quote and a "<" in every block, as the writer escapes them.
  const std::string block = std::string(4094, 'x') + "\"<";
  const std::string wireBlock = std::string(4094, 'x') + "\\\"\\u003c";
  std::string config;
  std::string wire = "{\"op\":\"start\",\"config\":\"";
  for (int i = 0; i < (64 << 20) / 4096; ++i) {
    config += block;
    wire += wireBlock;
  }
  wire += "\"}\n";
  ASSERT_EQ(writeRequest({"start", block}), "{\"op\":\"start\",\"config\":\"" + wireBlock + "\"}\n");
  const std::size_t requestBytes = wire.size() - 1;
  wire += "{\"op\":\"stop\"}";
  pieces p{wire, [] { return std::size_t{4096}; }};
  std::vector<char> chunk(1 << 20);
  auto r = readRequest(p.reader(), chunk);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Op, "start");
  EXPECT_TRUE(r->Config == config);
  // Each piece was asked for once, and the reader stopped at the end of the request.
  EXPECT_EQ(p.reads, static_cast<int>((requestBytes + 4095) / 4096));
}

TEST(RequestReaderTest, TheEndOfTheStreamBeforeTheRequestIsWhole) {
  struct Case {
    std::string stream;
    std::string want;
  };
  const Case cases[] = {
      {"", "EOF"},
      {" \n", "EOF"},
      {"{\"op\":\"status\"", "unexpected EOF"},
      {"{\"config\":\"" + std::string(100000, 'x'), "unexpected EOF"},
      {"{\"op\":}", "the request is not JSON"},
      {"{\"op\":\"\x01\"}", "the request is not JSON"},
      {"5", "the request is not a JSON object"},
      {"{\"op\":5}", "the request's field \"op\" is not a text"},
  };
  for (const auto& c : cases) {
    pieces p{c.stream, [] { return std::size_t{4096}; }};
    std::vector<char> chunk(4096);
    auto r = readRequest(p.reader(), chunk);
    ASSERT_FALSE(r) << c.stream.substr(0, 20);
    EXPECT_EQ(r.error().text(), c.want) << c.stream.substr(0, 20);
  }
}

}  // namespace
}  // namespace calvimere::helper
