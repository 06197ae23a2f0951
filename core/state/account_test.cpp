/*
 * Tests the account JSON round trip, the typed reading rules and the case-insensitive status
 * match.
 */
#include "core/state/account.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace calvimere::core {
namespace {

namespace json = base::json;

TEST(AccountJSONTest, WritesSevenKeysWithoutCodeAndToken) {
  // Code and Token are given non-empty values so that their absence from the written text and from
  // the read-back record shows.
  AccountInfo a{.Email = "me@example.com", .Status = "ACTIVE", .UsedBytes = 5, .LimitBytes = -1,
                .ExpiresAt = 1700000000, .Devices = 2, .MaxDevices = 3, .Code = "ABCDEFGHJKMN", .Token = "secret"};
  EXPECT_EQ(json::Write(accountToJSON(a)),
            R"({"email":"me@example.com","status":"ACTIVE","used_bytes":5,"limit_bytes":-1,)"
            R"("expires_at":1700000000,"devices":2,"max_devices":3})");

  AccountInfo back;
  ASSERT_TRUE(accountFromStored(accountToJSON(a), back));
  // Reading back yields the written record with Code and Token empty, so the expected value clears
  // both.
  AccountInfo want = a;
  want.Code.clear();
  want.Token.clear();
  EXPECT_EQ(back, want);
}

TEST(AccountJSONTest, ReadsTypedFieldsOnly) {
  struct Case {
    const char* doc;
    bool ok;
  };
  // Absent keys, nulls and unknown keys all read successfully. Reading fails on a number with a
  // fraction or exponent, on a number one past the int64 maximum, and on a value of another kind.
  const Case cases[] = {
      {R"({})", true},
      {R"({"email":null,"used_bytes":null})", true},
      {R"({"code":"ABCDEFGHJKMN","token":"t","extra":[1]})", true},
      {R"({"used_bytes":1.0})", false},
      {R"({"used_bytes":1e3})", false},
      {R"({"used_bytes":9223372036854775808})", false},
      {R"({"used_bytes":"5"})", false},
      {R"({"status":1})", false},
      {R"({"email":true})", false},
  };
  for (const auto& c : cases) {
    auto v = json::Parse(c.doc);
    ASSERT_TRUE(v) << c.doc;
    AccountInfo a;
    EXPECT_EQ(accountFromStored(*v, a), c.ok) << c.doc;
    // Code and Token stay empty whether the read succeeds or fails.
    EXPECT_TRUE(a.Code.empty() && a.Token.empty()) << c.doc;
  }
}

TEST(AccountStatusTest, MatchesIgnoringCaseElseDisabled) {
  struct Case {
    std::string in;
    std::string_view want;
  };
  // Only the exact letters match. A leading space, an extra trailing byte, spaces in place of
  // underscores and the empty text all fall to DISABLED.
  const Case cases[] = {
      {"ACTIVE", AccountActive},
      {"active", AccountActive},
      {"Waiting", AccountWaiting},
      {"data_used_up", AccountDataUsedUp},
      {"eXpIrEd", AccountExpired},
      {"DISABLED", AccountDisabled},
      {"", AccountDisabled},
      {"PAUSED", AccountDisabled},
      {" ACTIVE", AccountDisabled},
      {"ACTIVE\xff", AccountDisabled},
      {"DATA USED UP", AccountDisabled},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeStatus(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace calvimere::core
