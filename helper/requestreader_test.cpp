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
  if (kind == 1) {
    return pick({"0", "-1.5e3", "1e400", "01", "-", "12", "true", "false", "null", "nul", "tru", "-0", "0.0e-0", "1.",
                 "1e", "1e+", "-01", "1E+5", "12.50e-1", "1e-400", "-1e400", "0.0.", "1-2", "1.e5",
                 "179769313486231580793728971405303415079934132710037826936173778980444968292764750946649017977587207"
                 "096330286416692887910946555547851940402630657488671505820681908902000708383676273854845817711531764"
                 "475730270069855571366959622842914819860834936475292719074168444365510704342711559699508093042880177"
                 "904174497791.9e0",
                 "179769313486231580793728971405303415079934132710037826936173778980444968292764750946649017977587207"
                 "096330286416692887910946555547851940402630657488671505820681908902000708383676273854845817711531764"
                 "475730270069855571366959622842914819860834936475292719074168444365510704342711559699508093042880177"
                 "904174497792"});
  }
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
      // Numbers of every size, kept or refused as the decoded value keeps or refuses them.
      R"({"op":"status","n":[0,-0,0.0e-0,1E+2,-1.5e-3,1e-400,-1e-99999]})",
      R"({"op":"status","n":1e400})",
      R"({"op":"status","n":-1.7976931348623159e308})",
      R"({"op":"status","n":1.7976931348623157e308})",
      "{\"op\":\"status\",\"n\":" + std::string(400, '9') + "}",
      "{\"op\":\"status\",\"n\":0." + std::string(400, '9') + "}",
      "{\"op\":\"status\",\"n\":1e" + std::string(1000, '0') + "308}",
      "{\"op\":\"status\",\"n\":1e" + std::string(1000, '0') + "309}",
      "{\"op\":\"status\",\"n\":0." + std::string(1000, '0') + "1e1300}",
      R"({"op":"status","n":01})",
      R"({"op":"status","n":1.})",
      R"({"op":"status",1:2})",
      R"({"op":12,"op":"status"})",
      R"({"op":"status","config":5e400})",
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

// The reader hands a long string to the decoder in pieces of about 64 KiB: an escaped pair or a character of several
// bytes that falls on the boundary, at every place around it, is decoded whole.
TEST(RequestReaderTest, WhatStraddlesAPieceBoundaryIsDecodedWhole) {
  struct Case {
    std::string wire, text;
  };
  const Case cases[] = {
      {"\\ud83d\\ude00", "\xf0\x9f\x98\x80"},  // an escaped surrogate pair
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},     // the same character raw
      {"\\u00e9", "\xc3\xa9"},
  };
  for (const Case& c : cases) {
    for (std::size_t before = (64 << 10) - 16; before < (64 << 10) + 16; ++before) {
      const std::string filler(before, 'x');
      const std::string wire = "{\"op\":\"start\",\"config\":\"" + filler + c.wire + "y\"}";
      pieces p{wire, [] { return std::size_t{4096}; }};
      std::vector<char> chunk(1 << 20);
      auto r = readRequest(p.reader(), chunk);
      ASSERT_TRUE(r) << c.wire << " after " << before << ": " << r.error().text();
      EXPECT_TRUE(r->Config == filler + c.text + "y") << c.wire << " after " << before;
    }
  }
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
      // Numbers that end in a byte no value can be followed by, that are refused, or that the end cuts.
      {"{\"n\":01}", "the request is not JSON"},
      {"{\"n\":01", "unexpected EOF"},
      {"{\"n\":-01}", "the request is not JSON"},
      {"{\"n\":--1}", "the request is not JSON"},
      {"{\"n\":--1", "the request is not JSON"},
      {"{\"n\":1-", "unexpected EOF"},
      {"{\"n\":1.}", "the request is not JSON"},
      {"{\"n\":1.", "unexpected EOF"},
      {"{\"n\":1.e5}", "the request is not JSON"},
      {"{\"n\":1e+}", "the request is not JSON"},
      {"{\"n\":1e", "unexpected EOF"},
      {"{\"n\":-", "unexpected EOF"},
      {"{\"n\":0.0.", "the request is not JSON"},
      {"{\"n\":0e5e", "the request is not JSON"},
      {"{\"n\":0.", "unexpected EOF"},
      {"{\"n\":1.5", "unexpected EOF"},
      {"{\"n\":" + std::string(100000, '7'), "unexpected EOF"},
      {"{\"n\":1e400}", "the request is not JSON"},
      {"{\"n\":1e400", "unexpected EOF"},
      {"{\"n\":" + std::string(400, '7') + "}", "the request is not JSON"},
      {"{\"n\":[1,2 3]}", "the request is not JSON"},
      {"{\"n\":[000", "the request is not JSON"},
      {"{\"n\":[0 1-2", "the request is not JSON"},
      {"{\"n\":0-1", "unexpected EOF"},
      {"{\"n\":\"a\"1", "unexpected EOF"},
      {"{\"n\":tru1", "the request is not JSON"},
      {"{\"n\":nul-", "the request is not JSON"},
      {"{\"n\":true1", "unexpected EOF"},
      {"{\"n\":1true", "the request is not JSON"},
      {"{\"n\":f1", "the request is not JSON"},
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
