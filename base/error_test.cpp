/*
 * Builds the chain root, mid, top and checks three things: Wrap joins texts, Has, Is and As search
 * every cause, and Marked gives a new identity. The last test covers Result.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include "base/result.h"

namespace calvimere::base {
namespace {

// These are two distinct objects, so Has tells them apart by address.
inline constexpr Mark testMark{"test mark"};
inline constexpr Mark otherMark{"other mark"};

struct Refusal : ErrorDetail {
  explicit Refusal(int c) : code(c) {}
  int code;
};

TEST(ErrorTest, WrapKeepsCauseAndFindsMarkIdentityAndDetailAlongTheChain) {
  // root is the marked copy, so top.Is(root) looks for that node, not the plain one New made.
  const Error root = Error::New("refused").Marked(testMark);
  const Error typed = Error::WithDetail("typed", std::make_shared<Refusal>(7));
  const Error mid = Error::Wrap("dial: ", root);
  const Error top = Error::Wrap("the VPN helper did not answer: ", mid, " (later)");

  EXPECT_EQ(top.text(), "the VPN helper did not answer: dial: refused (later)");
  ASSERT_NE(top.cause(), nullptr);
  EXPECT_EQ(top.cause()->text(), "dial: refused");
  EXPECT_TRUE(top.Has(testMark));
  EXPECT_FALSE(top.Has(otherMark));
  EXPECT_TRUE(top.Is(root));
  EXPECT_FALSE(top.Is(Error::New("refused")));  // same text, other object
  // typed was never wrapped into top's chain, so no Refusal detail is found there.
  EXPECT_EQ(top.As<Refusal>(), nullptr);

  const Error wrappedTyped = Error::Wrap("outer: ", typed);
  const auto* refusal = wrappedTyped.As<Refusal>();
  ASSERT_NE(refusal, nullptr);
  EXPECT_EQ(refusal->code, 7);
}

TEST(ErrorTest, MarkedIsANewObjectWithTheSameText) {
  const Error plain = Error::New("x");
  const Error marked = plain.Marked(testMark);
  EXPECT_EQ(marked.text(), "x");
  EXPECT_FALSE(plain.Has(testMark));
  // Neither holds the other: marked has no cause, and its Node differs from plain's.
  EXPECT_FALSE(marked.Is(plain));
}

TEST(ResultTest, HoldsValueOrError) {
  Result<int> good = 3;
  Result<int> bad = Error::New("bad");
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, 3);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "bad");

  Result<void> done = Ok();
  Result<void> failed = Error::New("no");
  EXPECT_TRUE(done.ok());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(), "no");
}

}  // namespace
}  // namespace calvimere::base
