/*
 * Checks how answers, account records, login bodies and refusals are read, and how a request
 * behaves against the fake service, the fake TLS peers and the server list in
 * `testing::AccountWorld`. The first tests call `Answer::Parse`, `accountFromJSON`, `credentials`
 * and `refusalOf` directly. The fixture tests send real requests through `w.account()` and check
 * two things: what comes back, and which paths the fake service saw. Those path counts show
 * whether a request reached the service and whether a server-list refresh ran. Several tests
 * refuse allocations one at a time to prove that a lack of memory never reads as an empty success.
 */
#include "core/service/account_request.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>

#include "core/service/account_client.h"
#include "core/service/serverlist_holder.h"
#include "core/testsupport/syscall_fault_test.h"
#include "testing/account_world.h"
#include "testing/alloc_fault.h"
#include "testing/tls_peer.h"

namespace calvimere::core {
namespace {

using namespace std::chrono_literals;
using testing::FakeReply;

// A context that expires `d` after now and has no other parent than the background context.
base::Context within(std::chrono::milliseconds d) { return base::Context::Background().WithTimeout(d); }

// Saturation targets: `CutToInt` returns these for numbers at or beyond the signed 64-bit range.
constexpr std::int64_t maxInt = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t minInt = std::numeric_limits<std::int64_t>::min();

TEST(AnswerTest, AnythingButAnObjectIsEmpty) {
  // These cover an empty body, whitespace, HTML, a JSON array, a string, a number, `null`, an
  // object with trailing text, a cut-off object and an exponent too large for a double. Each must
  // read as the empty object.
  for (const char* body : {"", "   ", "<html>hi</html>", "[1,2]", "\"text\"", "42", "null", "{\"a\":1} trailing",
                           "{\"a\":", "{\"n\":1e400}"}) {
    Answer a = Answer::Parse(body);
    EXPECT_TRUE(a.Empty()) << body;
  }
  // When a key is repeated, the last value wins.
  Answer dup = Answer::Parse(R"({"a":"first","a":"last"})");
  EXPECT_EQ(dup.Text("a"), "last");
  // The byte 0xFF is not valid UTF-8. It reads back as the replacement character U+FFFD, whose
  // UTF-8 bytes are EF BF BD.
  Answer bad = Answer::Parse("{\"t\":\"a\xff" "b\"}");
  EXPECT_EQ(bad.Text("t"), "a\xEF\xBF\xBD" "b");
}

// An object that could not be read for want of memory is told apart from the empty object, and neither the reading
// nor letting go of an answer and its parts ends the program, whether memory is short once or for good.
TEST(AnswerTest, ReadingWithoutMemoryIsToldNeverTakenForEmpty) {
  // This test needs an allocator that can refuse a chosen allocation; without one it is skipped.
  if (!::calvimere::testing::AllocationFaultsAvailable()) GTEST_SKIP() << "no allocation can be refused in this build";
  // The nested objects, the lists and the 100-character title make parsing and reading allocate
  // many times.
  const std::string body = R"({"messages":[{"id":1,"title":"one"},{"id":2,"title":")" + std::string(100, 't') +
                           R"("}],"account":{"email":"me@example.com","used_bytes":5},"list":[1,[2],{"x":3}]})";
  auto readAll = [&] {
    Answer a = Answer::Parse(body);
    std::string seen = a.Object("account").Text("email");
    for (const Answer& m : a.Objects("messages")) seen += m.Text("title");
    // The first value is true unless a failed read was taken for an empty body. The second is the
    // text read from the parts.
    return std::make_pair(a.WasObject() || a.RanOutOfMemory(), seen);
  };
  // A run with no refusals gives the text every successful read must match.
  const std::string want = readAll().second;
  // `n` is the number of allocations in one full read. Index `i` below names the allocation to
  // refuse.
  const long n = ::calvimere::testing::CountAllocations([&] { (void)readAll(); });
  ASSERT_GT(n, 10);
  // The two refusal modes: memory runs short for one allocation only, or from that allocation on.
  for (const auto refusal : {::calvimere::testing::Refusal::Once, ::calvimere::testing::Refusal::FromThenOn}) {
    long told = 0;
    for (long i = 0; i < n; ++i) {
      try {
        ::calvimere::testing::FailAllocation fail(i, ::calvimere::testing::AllocationThreads::This, refusal);
        Answer a = Answer::Parse(body);
        // The invariant under test: a refused allocation either reports RanOutOfMemory or still
        // yields the object. It never yields the empty object silently.
        ASSERT_TRUE(a.WasObject() || a.RanOutOfMemory()) << "allocation " << i << ": an object read as empty";
        if (a.RanOutOfMemory()) ++told;
        std::string seen = a.Object("account").Text("email");
        for (const Answer& m : a.Objects("messages")) seen += m.Text("title");
        // After RanOutOfMemory the answer is empty, so `seen` is empty. Only a read that kept the
        // object must match `want`.
        if (a.WasObject()) {
          EXPECT_EQ(seen, want) << "allocation " << i;
        }
      } catch (const std::bad_alloc&) {
        // a part's text that found no memory
      }
    }
    // At least one refusal must fall inside the parse and be reported there, not only in the part
    // reads that throw.
    EXPECT_GT(told, 0);
  }
}

TEST(AnswerTest, ValuesOfTheWrongKindReadAsZero) {
  // Each key holds a different JSON kind, so every reader meets both the right kind and a wrong
  // kind.
  Answer a = Answer::Parse(R"({"s":"x","n":2.5,"b":true,"l":[1,{"k":"v"},"z"],"o":{"k":"v"},"z":null,"ns":"5"})");
  EXPECT_EQ(a.Text("s"), "x");
  EXPECT_EQ(a.Text("n"), "");
  EXPECT_EQ(a.Text("missing"), "");
  EXPECT_EQ(a.Number("n"), 2.5);
  // Text is never converted, so "5" gives 0 even though it looks like a number.
  EXPECT_EQ(a.Number("ns"), 0);  // a number sent as text
  EXPECT_EQ(a.Int("s"), 0);
  EXPECT_TRUE(a.Bool("b"));
  EXPECT_FALSE(a.Bool("s"));
  EXPECT_EQ(a.List("l").size(), 3u);
  // An object under the key is not a list, so List gives nothing.
  EXPECT_TRUE(a.List("o").empty());
  // Of the three items in `l`, only `{"k":"v"}` is an object. The number and the string are
  // skipped.
  ASSERT_EQ(a.Objects("l").size(), 1u);
  EXPECT_EQ(a.Objects("l")[0].Text("k"), "v");
  EXPECT_EQ(a.Object("o").Text("k"), "v");
  EXPECT_TRUE(a.Object("s").Empty());
  // `null` is not an object, so it reads as the empty object, like a missing key.
  EXPECT_TRUE(a.Object("z").Empty());
}

TEST(AnswerTest, NumbersAreCutTowardZeroAndSaturate) {
  struct Case {
    const char* json;
    std::int64_t want;
  } cases[] = {
      {"1.9", 1},
      {"-1.9", -1},
      {"0.0", 0},
      {"-0.5", 0},
      {"1e3", 1000},
      {"9007199254740993", 9007199254740992},  // every number is a double
      {"9223372036854775807", maxInt},         // 2^63 as a double: just out of range
      {"18446744073709551615", maxInt},
      {"123456789012345678901234567890", maxInt},
      {"1e300", maxInt},
      {"-9223372036854775808", minInt},
      {"-1e300", minInt},
  };
  for (const auto& c : cases) {
    Answer a = Answer::Parse(std::string("{\"n\":") + c.json + "}");
    EXPECT_EQ(a.Int("n"), c.want) << c.json;
  }
  // NaN gives 0. Infinity passes the `>= 2^63` test and gives the maximum.
  EXPECT_EQ(CutToInt(std::numeric_limits<double>::quiet_NaN()), 0);
  EXPECT_EQ(CutToInt(std::numeric_limits<double>::infinity()), maxInt);
}

TEST(AccountFromJSONTest, Cases) {
  struct Case {
    const char* json;
    AccountInfo want;
  } cases[] = {
      {R"({"username":"neo","status":"active","used_bytes":1.9})", {"neo", "ACTIVE", 1, 0, 0, 0, 0, "", ""}},
      {R"({"email":"","username":7,"status":"Data_Used_Up"})", {"", "DATA_USED_UP", 0, 0, 0, 0, 0, "", ""}},
      // Letter case beyond ASCII: the long s folds to s.
      {R"({"status":"data_u\u017fed_up"})", {"", "DATA_USED_UP", 0, 0, 0, 0, 0, "", ""}},
      {R"({"email":"a@b.example","username":"neo"})", {"a@b.example", "DISABLED", 0, 0, 0, 0, 0, "", ""}},
      {R"({"status":"gone","limit_bytes":"5","expires_at":1700000000.7,"devices":2,"max_devices":3})",
       {"", "DISABLED", 0, 0, 1700000000, 2, 3, "", ""}},
      {R"({"code":"abcd-efgh-jkmn","token":"t"})", {"", "DISABLED", 0, 0, 0, 0, 0, "ABCDEFGHJKMN", "t"}},
      {R"({"code":"ABCDEFGHJKMO","token":5})", {"", "DISABLED", 0, 0, 0, 0, 0, "", ""}},
      {"<html>", {"", "DISABLED", 0, 0, 0, 0, 0, "", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(accountFromJSON(Answer::Parse(c.json)), c.want) << c.json;
}

TEST(CredentialsTest, EmailTrimmedAndLowerCasedPasswordKept) {
  // The surrounding whitespace includes a tab, a no-break space (U+00A0) and a newline. All of it
  // is trimmed from the address, while the password keeps its spaces.
  base::json::Value v = credentials("  \tMe@Example.COM\u00a0\n", "  pass word ", "Laptop", true);
  // Sorted keys make the comparison independent of the order `credentials` adds members.
  EXPECT_EQ(base::json::Write(v, {.indent = false, .sortKeys = true, .htmlSafe = false}),
            R"({"device":"Laptop","email":"me@example.com","password":"  pass word ","replace_oldest":true})");
}

TEST(RefusalTest, Fields) {
  struct Case {
    int status;
    const char* json;
    bool token;
    std::string message;
    bool loggedOut;
    std::optional<std::vector<std::string>> inUse;
  } cases[] = {
      {500, R"({"error":"Database down"})", false, "Database down", false, std::nullopt},
      {503, "", true, "Server error (503)", false, std::nullopt},
      {400, R"({"error":5})", false, "Server error (400)", false, std::nullopt},
      {401, R"({"error":"Please log in"})", true, "Please log in", true, std::nullopt},
      {401, R"({"error":"Wrong password"})", false, "Wrong password", false, std::nullopt},
      {403, R"({"reason":"device_limit","devices":[{"name":"Phone"},{},7,{"name":3}]})", false, "Server error (403)",
       false, std::vector<std::string>{"Phone", "", ""}},
      {403, R"({"reason":"device_limit","devices":[]})", false, "Server error (403)", false,
       std::vector<std::string>{}},
      {403, R"({"reason":"DEVICE_LIMIT","devices":[{"name":"Phone"}]})", false, "Server error (403)", false,
       std::nullopt},
      {403, R"({"reason":"device_limit","devices":{"name":"Phone"}})", false, "Server error (403)", false,
       std::nullopt},
  };
  for (const auto& c : cases) {
    AccountError e = refusalOf(c.status, Answer::Parse(c.json), c.token);
    EXPECT_EQ(e.Message, c.message) << c.json;
    EXPECT_EQ(e.LoggedOut, c.loggedOut) << c.json;
    EXPECT_EQ(e.InUse, c.inUse) << c.json;
  }
}

class AccountRequestTest : public ::testing::Test {
 protected:
  // The server list reads time from `*now`, so tests can move the clock forward by changing that
  // one shared value.
  void SetUp() override {
    // The lambda holds its own copy of the shared pointer. It stays valid and sees every later
    // change to `*now`.
    w.listOptions.now = [now = now] { return *now; };  // the refresh intervals run on this clock
    w.InstallList(2);
  }
  std::shared_ptr<std::chrono::steady_clock::time_point> now =
      std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
  testing::AccountWorld w;
};

TEST_F(AccountRequestTest, AnswersAndRefusals) {
  // The handler answers 200 only when the body holds the lower-cased, trimmed address. A login
  // therefore succeeds only if `credentials` normalised it on the wire.
  w.service.Handle("POST", "/api/login", [](const testing::FakeRequest& r) {
    return FakeReply::JSON(r.body.find("\"email\":\"me@example.com\"") != std::string::npos ? 200 : 400,
                           R"({"token":"t1","status":"ACTIVE"})");
  });
  w.service.Answer("GET", "/api/me", FakeReply::JSON(401, R"({"error":"Session ended"})"));
  w.service.Answer("GET", "/api/html", FakeReply::Text(200, "<html>down for maintenance</html>", "text/html"));

  auto login = w.account().request(within(5s), "POST", "/api/login", "",
                                    credentials(" ME@example.com ", "pw", "Box", false));
  ASSERT_TRUE(login.ok()) << login.error().text();
  EXPECT_EQ(login->Text("token"), "t1");
  EXPECT_EQ(w.service.Requests().back().body,
            R"({"device":"Box","email":"me@example.com","password":"pw","replace_oldest":false})");

  // A 401 to a request that carried token "t1" is a refusal that marks the session as logged out.
  auto me = w.account().request(within(5s), "GET", "/api/me", "t1", std::nullopt);
  ASSERT_FALSE(me.ok());
  const AccountError* a = me.error().As<AccountError>();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(me.error().text(), "Session ended");
  EXPECT_TRUE(a->LoggedOut);

  // A 2xx HTML page is not a failure. It is a success whose answer is the empty object.
  auto html = w.account().request(within(5s), "GET", "/api/html", "", std::nullopt);
  ASSERT_TRUE(html.ok());
  EXPECT_TRUE(html->Empty());
}

// A refused allocation anywhere in a request is a failed request or ends the program, never an answer that reads as
// empty.
TEST_F(AccountRequestTest, AnAnswerReadWithoutMemoryIsNoSuccess) {
  if (!::calvimere::testing::AllocationFaultsAvailable()) GTEST_SKIP() << "no allocation can be refused in this build";
  w.service.Answer("GET", "/api/messages", FakeReply::JSON(200, R"({"messages":[{"id":7,"title":"hello"}]})"));
  // Each call builds a fresh request, so a refused allocation can land anywhere in the exchange.
  auto ask = [&] { return w.account().request(within(10s), "GET", "/api/messages", "t1", std::nullopt); };
  ASSERT_TRUE(ask());
  const long n = ::calvimere::testing::CountAllocations([&] { (void)ask(); });
  ASSERT_GT(n, 10);
  // The service must finish the counting run before the runs with refused allocations start.
  ASSERT_TRUE(w.service.WaitUntilIdle());
  const test::AllocationTries tries = test::eachAllocationInChild(
      n,
      [&](long i) {
        return [&]() noexcept {  // a refusal that escapes ends the program, as it may
          ::calvimere::testing::FailAllocation fail(i);
          auto r = ask();
          // A success must still hold its one message. Returning 2 marks a success read as
          // nothing, and `lostAt` must never record one.
          if (r) return r->Objects("messages").size() == 1u ? 0 : 2;
          // A failure must name the JSON reader's out-of-memory error to count toward `failed`;
          // any other failure returns 0.
          return r.error().Has(base::json::outOfMemory) ? 1 : 0;  // 1: told it ran out of memory
        }();
      },
      [](long) {});
  EXPECT_EQ(tries.lostAt, -1) << "allocation " << tries.lostAt << ": a success with nothing";
  EXPECT_GT(tries.failed, 0);
}

TEST_F(AccountRequestTest, AnswersAreReadUpTo4MiB) {
  // Long enough that only the caller's own limit could end a read that waits.
  w.clientOptions.requestLimit = std::chrono::minutes(10);
  constexpr std::size_t cap = 4 * 1024 * 1024;
  // Builds an object of exactly `size` bytes. The head is 30 bytes and the tail 2, so
  // `padded(cap)` holds 4194272 pad characters.
  auto padded = [](std::size_t size) {
    std::string head = R"({"email":"a@b.example","pad":")";
    std::string tail = "\"}";
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
  };
  FakeReply overChunked = FakeReply::JSON(200, padded(cap + 1));
  overChunked.chunked = true;
  FakeReply overRefused = FakeReply::JSON(403, padded(cap + 1));
  overRefused.chunked = true;
  FakeReply dropped = FakeReply::JSON(200, R"({"email":"a@b.example"})");
  dropped.dropAfter = 10;
  struct Case {
    std::string name;
    FakeReply reply;
    bool whole;
  } cases[] = {
      {"exactly the cap", FakeReply::JSON(200, padded(cap)), true},
      {"one byte past the cap, declared", FakeReply::JSON(200, padded(cap + 1)), false},
      {"one byte past the cap, chunked", overChunked, false},
      {"a refusal past the cap", overRefused, false},
      {"cut off by the server", dropped, false},  // a cut answer is a failed exchange
  };
  for (const Case& c : cases) {
    w.service.Answer("GET", "/api/me", c.reply);
    auto r = w.account().request(within(10s), "GET", "/api/me", "", std::nullopt);
    if (c.whole) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().text();
      EXPECT_EQ(r->Text("email"), "a@b.example") << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_TRUE(r.error().Is(errCouldNotReach)) << c.name << ": " << r.error().text();
    }
  }

  // A whole object of exactly the cap, then a server that holds the connection open and sends nothing more until the
  // test lets it go: the answer is judged at once, long before the caller's limit, without a byte past the cap.
  struct gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
  };
  auto held = std::make_shared<gate>();
  auto first = std::make_shared<const std::string>(padded(cap));
  // The reply declares cap + 1 bytes. `fill` serves the first cap bytes from `padded(cap)`, then
  // blocks until the gate opens.
  FakeReply stalled = FakeReply::Generated(cap + 1, "application/json");
  stalled.chunked = true;
  // `fill` holds the gate and the text by shared pointer, so both outlive this scope if the server
  // thread is still blocked.
  stalled.fill = [held, first](std::size_t offset, char* out, std::size_t n) {
    if (offset >= first->size()) {
      std::unique_lock lock(held->mu);
      held->cv.wait(lock, [&] { return held->open; });
      std::fill_n(out, n, ' ');
      return;
    }
    std::copy_n(first->data() + offset, n, out);
  };
  w.service.Answer("GET", "/api/stalled", stalled);
  const base::Context caller = within(30s);
  auto capped = w.account().request(caller, "GET", "/api/stalled", "", std::nullopt);
  // If the caller's 30-second context had expired, the read must have waited for the byte past the
  // cap.
  const bool waited = caller.Err().has_value();
  {
    // The gate opens only after the request returns, so a read that wanted more than the cap would
    // have stalled.
    std::lock_guard lock(held->mu);
    held->open = true;
  }
  held->cv.notify_all();
  EXPECT_FALSE(waited) << "the reading waited for a byte past the cap";
  ASSERT_TRUE(capped.ok()) << capped.error().text();
  EXPECT_EQ(capped->Text("email"), "a@b.example");
}

TEST_F(AccountRequestTest, NoAnswerAfterConnectingFailsAtOnce) {
  // This peer completes the handshake and drops the connection once it gets the request, so the
  // client has connected but gets no answer.
  testing::TLSPeer dropping(w.identity, testing::TLSPeer::Mode::DropAfterRequest);
  w.list().set([&] {
    ServerListData d = *w.list().Current();
    // The dropping peer is listed first and the real service second. The count on /api/me below
    // shows the second endpoint is never tried.
    d.API = {{dropping.URL(), w.identity.Pin()}, w.Endpoint()};
    return d;
  }());
  w.service.Answer("GET", "/api/me", FakeReply::JSON(200, "{}"));
  auto r = w.account().request(within(5s), "GET", "/api/me", "t", std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(errCouldNotReach));
  EXPECT_EQ(r.error().text(), "Could not reach the Calvimere server. Check your internet and try again.");
  // Once a request has been sent, a lost answer neither moves on to the next endpoint nor triggers
  // a refresh.
  EXPECT_EQ(w.service.Count("/api/me"), 0u);
  EXPECT_EQ(w.service.Count("/mirror/1/servers.json"), 0u);  // no refresh
}

TEST_F(AccountRequestTest, UnreachableEndpointsRefreshOnceAndRetry) {
  // A service with a certificate from a fresh key can never match the pinned identity, so no
  // connection to it succeeds.
  testing::FakeService wrongKey(testing::SelfSigned(testing::NewKey()));
  ServerListData stale = *w.list().Current();
  stale.API = {{wrongKey.URL(), w.identity.Pin()}};
  w.list().set(stale);
  w.service.Answer("GET", "/api/me", FakeReply::JSON(200, R"({"email":"a@b.example"})"));

  // Nothing newer anywhere: no second attempt.
  w.service.Answer("GET", "/mirror/1/servers.json", FakeReply::JSON(200, w.Envelope(2)));
  auto first = w.account().request(within(10s), "GET", "/api/me", "t", std::nullopt);
  ASSERT_FALSE(first.ok());
  EXPECT_TRUE(first.error().Is(errCouldNotReach));
  EXPECT_EQ(w.service.Count("/mirror/1/servers.json"), 1u);
  EXPECT_EQ(w.service.Count("/api/me"), 0u);

  // Within the minute the forced refresh does not fetch again.
  auto second = w.account().request(within(10s), "GET", "/api/me", "t", std::nullopt);
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(second.error().Is(errCouldNotReach));
  EXPECT_EQ(w.service.Count("/mirror/1/servers.json"), 1u);
}

TEST_F(AccountRequestTest, ANewerListGivesTheSecondAttempt) {
  testing::FakeService wrongKey(testing::SelfSigned(testing::NewKey()));
  ServerListData stale = *w.list().Current();
  stale.API = {{wrongKey.URL(), w.identity.Pin()}};
  w.list().set(stale);
  w.service.Answer("GET", "/api/me", FakeReply::JSON(200, R"({"email":"a@b.example"})"));
  // An ordinary refresh two minutes before found nothing: only a forced one may fetch again now.
  EXPECT_FALSE(w.list().Refresh(within(10s), w.account(), false));
  *now += 2min;
  w.service.Answer("GET", "/mirror/3/servers.json", FakeReply::JSON(200, w.Envelope(3)));

  // The pin failure forces a refresh, which installs version 3. The retry then succeeds against
  // the service it lists.
  auto r = w.account().request(within(10s), "GET", "/api/me", "t", std::nullopt);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->Text("email"), "a@b.example");
  EXPECT_EQ(w.list().Current()->Version, 3);
  // The endpoint that answered becomes the preferred one.
  EXPECT_EQ(w.account().preferred(), w.service.URL());
}

TEST_F(AccountRequestTest, TheSecondAttemptStaysWithinTheRequestLimit) {
  testing::FakeService wrongKey(testing::SelfSigned(testing::NewKey()));
  ServerListData stale = *w.list().Current();
  stale.API = {{wrongKey.URL(), w.identity.Pin()}};
  w.list().set(stale);
  w.service.Answer("GET", "/mirror/3/servers.json", FakeReply::JSON(200, w.Envelope(3)));
  FakeReply slow = FakeReply::JSON(200, R"({"email":"a@b.example"})");
  slow.delay = 8s;  // answers long after the limit, well before the caller's own deadline
  w.service.Answer("GET", "/api/me", slow);
  // The 2-second limit covers the first attempt, the refresh and the retry together. The 8-second
  // reply misses it, though the caller allows 30 seconds.
  w.clientOptions.requestLimit = 2s;

  auto r = w.account().request(within(30s), "GET", "/api/me", "t", std::nullopt);
  EXPECT_EQ(w.list().Current()->Version, 3);  // the refresh installed the newer list
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(errCouldNotReach));
}

TEST_F(AccountRequestTest, NoEndpointRefreshesWithoutSendingAnything) {
  ServerListData none = *w.list().Current();
  none.API.clear();
  w.list().set(none);
  w.service.Answer("GET", "/api/me", FakeReply::JSON(200, "{}"));
  // With no endpoint there is nothing to send, yet the failure still forces a refresh. The web-API
  // source shows up as one fetch of /api/vpn/servers.
  auto r = w.account().request(within(10s), "GET", "/api/me", "t", std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(errCouldNotReach));
  EXPECT_EQ(w.service.Count("/api/me"), 0u);
  EXPECT_EQ(w.service.Count("/api/vpn/servers"), 1u);
}

TEST_F(AccountRequestTest, RequestLimitCoversTheWait) {
  FakeReply slow = FakeReply::JSON(200, "{}");
  slow.delay = 20s;
  w.service.Answer("GET", "/api/slow", slow);
  w.clientOptions.requestLimit = 300ms;
  auto start = std::chrono::steady_clock::now();
  // The background context has no deadline, so only `requestLimit` can end the 20-second wait.
  auto r = w.account().request(base::Context::Background(), "GET", "/api/slow", "", std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(errCouldNotReach));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // A request that timed out after connecting does not count as unreachable, so no refresh runs.
  EXPECT_EQ(w.service.Count("/api/vpn/servers"), 0u);  // it had connected: no refresh
}

TEST(AccountRequestConcurrencyTest, TwoFailingRequestsCauseOneFetch) {
  // No fixture here, so the list reads the real steady clock.
  testing::AccountWorld w;
  testing::FakeService wrongKey(testing::SelfSigned(testing::NewKey()));
  w.InstallList(2);
  ServerListData stale = *w.list().Current();
  stale.API = {{wrongKey.URL(), w.identity.Pin()}};
  w.list().set(stale);
  FakeReply slowList = FakeReply::JSON(200, w.Envelope(2));
  // While the first refresh holds the refresh lock, the second request's refresh waits. It then
  // finds the last attempt within the interval and fetches nothing.
  slowList.delay = 200ms;  // keeps the first refresh running while the second request fails
  w.service.Answer("GET", "/mirror/1/servers.json", slowList);

  std::vector<std::thread> ts;
  std::vector<char> unreachable(2, 0);  // not vector<bool>: its bits share one word between the threads
  for (int i = 0; i < 2; i++) {
    ts.emplace_back([&, i] {
      auto r = w.account().request(within(10s), "GET", "/api/me", "t", std::nullopt);
      unreachable[static_cast<std::size_t>(i)] = !r.ok() && r.error().Is(errCouldNotReach);
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_TRUE(unreachable[0] != 0);
  EXPECT_TRUE(unreachable[1] != 0);
  // One refresh ran: one mirror fetch and one web-API fetch serve both failed requests.
  EXPECT_EQ(w.service.Count("/mirror/1/servers.json"), 1u);
  EXPECT_EQ(w.service.Count("/api/vpn/servers"), 1u);
}

}  // namespace
}  // namespace calvimere::core
