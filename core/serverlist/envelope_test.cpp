#include "core/serverlist/envelope.h"

#include <gtest/gtest.h>

#include "core/serverlist/serverlist_plain.h"

namespace calvimere::core {
namespace {

TEST(ReadEnvelopeTest, AgreesWithThePlainReader) {
  const std::string a(300, 'A');
  const std::string b(400, 'B');
  const std::vector<std::string> cases = {
      R"({"data":")" + a + R"(","sig":"c2ln"})",
      R"( {"sig":"c2ln" , "data" : ")" + a + "\" }\n",
      R"({"data":")" + a + R"(","data":")" + b + R"("})",         // the last one counts
      R"({"data":")" + a + R"(","data":null})",                   // null leaves it empty
      R"({")" + a + R"(":1,"data":")" + b + R"("})",              // a long key stays a key
      R"({")" + a + R"(" :")" + b + R"(","data":"x"})",
      R"({"data":")" + a + R"(\/"})",                             // an escape: read by the decoder
      R"({"data":"\/)" + a + R"("})",                             // an escape among the first bytes
      R"({"data":")" + a + "\xc3\xa9\"}",                         // non-ASCII: read by the decoder
      R"({"data":")" + a + "\xff\"}",                             // invalid UTF-8 replaced
      R"({"data":")" + a + R"(","sig":"\udc00\ud800"})",              // lone halves replaced
      R"({"data":")" + a + R"(","x":"\u0000"})",                  // no lifting at all
      R"({"data":"\u00000","x":")" + a + R"("})",                 // a marker look-alike is data
      R"({"x":[")" + a + R"(",{"y":")" + b + R"("}],"data":"AA=="})",
      R"({"data":")" + a + R"(","sig":5})",
      R"({"data":)" + std::string(1, '"') + a,                    // unterminated
      R"({"data":")" + a + R"("} x)",                              // trailing data
      R"({"data":")" + a + R"(",})",                               // trailing comma
      R"([")" + a + R"("])",
      R"(")" + a + R"(")",
      R"({"data":")" + a + "\n" + R"("})",                        // a raw line break is not JSON
      "{\"data\":\"\n" + a + R"("})",                              // the same among the first bytes
      "{\"data\":\"\xc3\xa9" + a + "\"}",                             // non-ASCII among the first bytes
      R"({"data":")" + a + R"(" ")" + b + R"("})",
      R"({"data" ")" + a + R"("})",
      R"({"k":")" + a + R"(":1})",
      "",
      "{}",
  };
  for (const auto& text : cases) {
    const auto got = readEnvelopeText(text);
    const auto want = readEnvelopeTextPlain(text);
    ASSERT_EQ(got.has_value(), want.has_value()) << text.substr(0, 120);
    if (got) {
      EXPECT_EQ(got->data, want->data) << text.substr(0, 120);
      EXPECT_EQ(got->sig, want->sig) << text.substr(0, 120);
    }
  }
}

}  // namespace
}  // namespace calvimere::core
