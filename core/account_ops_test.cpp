/*
 * Tests Core's account calls against a fake service, each inside a fresh CoreWorld that installs a
 * server list, often stores a login, and registers a canned reply per method and path. The
 * assertions check the returned values, the stored State, the exact bytes of the settings file,
 * the inbox file, and the requests the fake recorded, including their bodies and Authorization
 * headers. One table-driven test crosses every kind of broken answer with every call and expects
 * nothing to be stored. The concurrency tests delay /api/me by 300ms and log out or log in while
 * that request is in flight.
 */
#include <filesystem>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "core/service/account_request.h"
#include "core/core.h"
#include "core/core_fixture_test.h"
#include "core/testsupport/fixture_test.h"
#include "core/testsupport/syscall_fault_test.h"
#include "testing/tls_peer.h"

namespace calvimere::core {
namespace {

using namespace std::chrono_literals;
using test::CoreWorld;
using test::within;
using testing::FakeReply;
using testing::FakeRequest;

// Stored form of an access code: the login answer's "abcd-efgh-jkmn" is expected to be stored as
// this value, and "PQRS-TUVW-XYZ2" as kOtherCode.
const std::string kCode = "ABCDEFGHJKMN";
const std::string kOtherCode = "PQRSTUVWXYZ2";

// Copies the recorded requests for one path, in the order they were received, so a test can count
// them and inspect their bodies and headers.
std::vector<FakeRequest> requestsTo(testing::FakeService& svc, const std::string& path) {
  std::vector<FakeRequest> out;
  for (auto& r : svc.Requests()) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

TEST(SignInTest, LoginStoresTokenAccountAndCode) {
  CoreWorld w;
  w.InstallList(2);
  // Settings unrelated to the login are set first so that the checks further down can show a login
  // replaces only the login fields.
  ASSERT_TRUE(w.core().UpdateState([](State& s) { s.AllForeign = true; s.Selected = "own:Tokyo"; }).result);
  w.service().Answer("POST", "/api/login",
                     FakeReply::JSON(200, R"({"token":"t1","email":"me@example.com","status":"active",)"
                                          R"("used_bytes":1.9,"code":"abcd-efgh-jkmn","max_devices":3})"));
  // The email is padded and mixed-case and the password has inner and outer spaces: credentials()
  // trims and lowercases only the email.
  auto a = w.core().LogIn(within(10s), "  Me@Example.COM ", " pass word ", true);
  ASSERT_TRUE(a.stored) << a.stored.error().text();
  EXPECT_EQ(a.account.Email, "me@example.com");
  // The answer's "active" is read back as "ACTIVE".
  EXPECT_EQ(a.account.Status, "ACTIVE");
  // The answer's used_bytes of 1.9 is read back as the integer 1.
  EXPECT_EQ(a.account.UsedBytes, 1);

  auto sent = requestsTo(w.service(), "/api/login");
  ASSERT_EQ(sent.size(), 1u);
  // Keys appear in sorted order because request() writes the body with sortKeys; "Box" comes from
  // the fixture's device name.
  EXPECT_EQ(sent[0].body, R"({"device":"Box","email":"me@example.com","password":" pass word ","replace_oldest":true})");
  // A sign-in sends an empty token, so no Authorization header goes out.
  EXPECT_FALSE(sent[0].Header("Authorization").has_value());

  const State s = w.core().State().value();
  EXPECT_EQ(s.Token, "t1");
  EXPECT_EQ(s.AccessCode, kCode);
  ASSERT_TRUE(s.Account.has_value());
  EXPECT_EQ(s.Account->MaxDevices, 3);
  EXPECT_TRUE(s.AllForeign);  // other settings stay
  EXPECT_EQ(s.Selected, "own:Tokyo");

  // A 200 answer with no token is still an account, so signIn stores it.
  w.service().Answer("POST", "/api/signup", FakeReply::JSON(200, R"({"status":"WAITING"})"));
  auto up = w.core().SignUp(within(10s), "new@example.com", "pw");
  ASSERT_TRUE(up.stored);
  EXPECT_EQ(requestsTo(w.service(), "/api/signup")[0].body,
            R"({"device":"Box","email":"new@example.com","password":"pw","replace_oldest":false})");
  EXPECT_EQ(w.core().State().value().Token, "");  // stored as it came, also when empty
  // The sign-up answer has no code, and the code stored earlier survives.
  EXPECT_EQ(w.core().State().value().AccessCode, kCode);
}

// Neither a refusal nor an unreachable service may touch the stored login; the file is compared
// byte for byte.
TEST(SignInTest, RefusalsAndSilenceChangeNothing) {
  CoreWorld w;
  w.InstallList(2);
  w.LogIn("old", kCode);
  const std::string before = test::readFile(w.settingsPath());
  w.service().Answer("POST", "/api/login",
                     FakeReply::JSON(403, R"({"error":"Too many devices","reason":"device_limit",)"
                                          R"("devices":[{"name":"Phone"},{},7]})"));
  // Called with replace_oldest false, so the 403 device_limit refusal below comes back to the
  // caller.
  auto a = w.core().LogIn(within(10s), "me@example.com", "pw", false);
  ASSERT_FALSE(a.stored);
  const auto* refusal = a.stored.error().As<AccountError>();
  ASSERT_NE(refusal, nullptr);
  EXPECT_EQ(a.stored.error().text(), "Too many devices");
  ASSERT_TRUE(refusal->InUse.has_value());
  // From "devices", refusalOf keeps one name per object item: {"name":"Phone"} gives "Phone", {}
  // gives "", and 7 is skipped.
  EXPECT_EQ(*refusal->InUse, (std::vector<std::string>{"Phone", ""}));
  EXPECT_EQ(test::readFile(w.settingsPath()), before);

  // The only endpoint closes the connection once the request has arrived.
  testing::TLSPeer peer(w.world.identity, testing::TLSPeer::Mode::DropAfterRequest);
  // The list's API endpoints are replaced by the peer alone, so the sign-up can reach only the
  // peer, which drops the connection.
  ServerListData list = *w.core().ServerList();
  list.API = {{peer.URL(), w.world.identity.Pin()}};
  w.core().list().set(list);
  auto up = w.core().SignUp(within(10s), "me@example.com", "pw");
  ASSERT_FALSE(up.stored);
  // Whether the exchange fails while opening or while reading, request() returns errCouldNotReach,
  // and signIn passes it through as stored.
  EXPECT_TRUE(up.stored.error().Is(errCouldNotReach)) << up.stored.error().text();
  EXPECT_EQ(test::readFile(w.settingsPath()), before);
}

TEST(AccountOpsTest, AnswersThatAreNotWholeStoreNothing) {
  // Whole, this answer would log in, change the code, hold usage and a message: every call would succeed.
  const std::string whole = R"({"token":"new","email":"x@y.example","status":"ACTIVE","code":"PQRSTUVWXYZ2",)"
                            R"("days":[{"day":"2026-03-01","bytes":5}],"messages":[{"id":5,"title":"t","body":"b",)"
                            R"("created_at":1}],"latest_id":5,"read_id":0})";
  // The same answer grown one byte past the 4 MiB cap.
  std::string over = whole;
  // The inserted text adds 7 bytes for the opening quote-key-quote, n padding bytes and 2 closing
  // bytes. With n = 4194305 - size - 9, the total is 4194305 bytes, one byte past the 4 MiB cap.
  over.insert(1, R"("pad":")" + std::string((4 << 20) + 1 - whole.size() - 9, 'x') + R"(",)");
  ASSERT_EQ(over.size(), (4u << 20) + 1);
  // Each call tells what it got: "offline" (errCouldNotReach), "ok", or anything else as its text.
  struct Call {
    std::string name;
    std::string method, path;
    // Reduces each call's result to one comparable string so that all six calls share one
    // expectation table.
    std::function<std::string(Core&)> outcome;
  } calls[] = {
      {"sign-up", "POST", "/api/signup",
       [](Core& c) {
         auto a = c.SignUp(within(10s), "x@y.example", "pw");
         // Success becomes "ok", errCouldNotReach becomes "offline", and any other error becomes
         // its text.
         return a.stored ? "ok" : a.stored.error().Is(errCouldNotReach) ? "offline" : a.stored.error().text();
       }},
      {"login", "POST", "/api/login",
       [](Core& c) {
         auto a = c.LogIn(within(10s), "x@y.example", "pw", false);
         return a.stored ? "ok" : a.stored.error().Is(errCouldNotReach) ? "offline" : a.stored.error().text();
       }},
      {"account", "GET", "/api/me",
       [](Core& c) {
         auto r = c.RefreshAccount(within(10s));
         // RefreshAccount already reports "offline" or "logged_out" as text, so only "done" is
         // renamed.
         return r.result == "done" ? "ok" : r.result;
       }},
      {"usage", "GET", "/api/usage",
       [](Core& c) {
         auto r = c.Usage(within(10s));
         return r ? "ok" : r.error().Is(errCouldNotReach) ? "offline" : r.error().text();
       }},
      {"messages", "GET", "/api/messages",
       [](Core& c) {
         auto r = c.CheckMessages(within(10s));
         return r ? "ok" : r.error().Is(errCouldNotReach) ? "offline" : r.error().text();
       }},
      {"support", "POST", "/api/support",
       [](Core& c) {
         auto r = c.Support(within(10s), "help", "log");
         return r ? "ok" : r.error().Is(errCouldNotReach) ? "offline" : r.error().text();
       }},
  };
  // Builds the whole answer but makes the fake drop the connection after the given number of body
  // bytes, in plain or chunked transfer.
  auto cut = [&](std::size_t after, bool chunked) {
    FakeReply r = FakeReply::JSON(200, whole);
    r.dropAfter = after;
    r.chunked = chunked;
    return r;
  };
  FakeReply overChunked = FakeReply::JSON(200, over);
  overChunked.chunked = true;
  // Support has the message once the head says 2xx; the other calls need the whole object.
  const std::vector<std::string> noAnswer = {"offline", "offline", "offline", "offline", "offline", "ok"};
  // With a readable body that holds no account, Usage and CheckMessages still succeed with nothing
  // to read, while the calls that need an account report offline.
  const std::vector<std::string> noObject = {"offline", "offline", "offline", "ok", "ok", "ok"};
  struct Reply {
    std::string name;
    FakeReply reply;
    std::vector<std::string> want;  // per call, in the order above
  } replies[] = {
      {"cut after the headers", cut(0, false), noAnswer},
      {"cut inside the body", cut(whole.size() / 2, false), noAnswer},
      {"cut before the last chunk", cut(whole.size() / 2, true), noAnswer},
      {"past the cap, declared", FakeReply::JSON(200, over), noAnswer},
      {"past the cap, chunked", overChunked, noAnswer},
      {"empty", FakeReply::JSON(200, ""), noObject},
      {"not JSON", FakeReply::Text(200, "<html>hello</html>", "text/html"), noObject},
      {"not an object", FakeReply::JSON(200, "[1,2,3]"), noObject},
      // An object, but none of the account's members: no account, for the calls that read one.
      {"an object without the account", FakeReply::JSON(200, R"({"error":"maintenance"})"), noObject},
  };
  // Every reply and call pair gets a new world that is logged in as "tok", so nothing leaks
  // between cases and the token-bearing calls really send a token.
  for (const Reply& reply : replies) {
    for (std::size_t i = 0; i < std::size(calls); ++i) {
      const Call& call = calls[i];
      CoreWorld w;
      w.InstallList(2);
      w.LogIn("tok", kCode);
      const std::string before = test::readFile(w.settingsPath());
      w.service().Answer(call.method, call.path, reply.reply);
      EXPECT_EQ(call.outcome(w.core()), reply.want[i]) << call.name << ", " << reply.name;
      // Exactly one request: request() retries only when opening fails, never after a cut or
      // oversized answer.
      EXPECT_EQ(w.service().Count(call.path), 1u) << call.name << ", " << reply.name;
      // The settings stay byte-identical even for calls that succeed.
      EXPECT_EQ(test::readFile(w.settingsPath()), before) << call.name << ", " << reply.name;
      // No inbox file appears, even where CheckMessages reports "ok".
      EXPECT_FALSE(std::filesystem::exists(w.core().inboxPath())) << call.name << ", " << reply.name;
    }
  }
}

TEST(RefreshAccountTest, Answers) {
  struct Case {
    std::string name;
    FakeReply reply;
    std::string result;
    bool changed;
    std::string code;  // stored afterwards
  } cases[] = {
      {"new valid code", FakeReply::JSON(200, R"({"email":"a@b.example","code":"PQRS-TUVW-XYZ2"})"), "done", true,
       kOtherCode},
      {"same code", FakeReply::JSON(200, R"({"code":"abcdefghjkmn"})"), "done", false, kCode},
      {"missing code", FakeReply::JSON(200, R"({"email":"a@b.example"})"), "done", false, kCode},
      {"invalid code", FakeReply::JSON(200, R"({"code":"short"})"), "done", false, kCode},
      {"server error", FakeReply::JSON(500, R"({"error":"down"})"), "offline", false, kCode},
  };
  for (const Case& c : cases) {
    CoreWorld w;
    w.InstallList(2);
    w.LogIn("tok", kCode);
    w.service().Answer("GET", "/api/me", c.reply);
    const State before = w.core().State().value();
    auto r = w.core().RefreshAccount(within(10s));
    EXPECT_EQ(r.result, c.result) << c.name;
    EXPECT_EQ(r.codeChanged, c.changed) << c.name;
    const State after = w.core().State().value();
    EXPECT_EQ(after.AccessCode, c.code) << c.name;
    EXPECT_EQ(after.Token, "tok") << c.name;
    if (c.result == "offline") {
      EXPECT_EQ(after, before) << c.name;
    } else {
      // On "done" the stored account is replaced from the answer, so the email is empty when the
      // answer carries none, even though the code is kept.
      EXPECT_EQ(after.Account->Email, c.reply.body.find("a@b.example") != std::string::npos ? "a@b.example" : "")
          << c.name;
    }
    auto me = requestsTo(w.service(), "/api/me");
    ASSERT_EQ(me.size(), 1u);
    // The stored token goes out as a Bearer header.
    EXPECT_EQ(me[0].Header("Authorization").value_or(""), "Bearer tok");
  }
}

TEST(RefreshAccountTest, NoLoginSendsNothing) {
  CoreWorld w;
  w.InstallList(2);
  // With an empty stored token, RefreshAccount returns before any request.
  auto r = w.core().RefreshAccount(within(10s));
  EXPECT_EQ(r.result, "logged_out");
  EXPECT_FALSE(r.codeChanged);
  EXPECT_TRUE(w.service().Requests().empty());
}

TEST(RefreshAccountTest, RefusedLoginIsForgottenWithoutLogoutNotice) {
  CoreWorld w;
  w.InstallList(2);
  w.LogIn("tok", kCode);
  // Sets LastMessageID and ConnectOnStart so the test can show that forgetting clears the first
  // and keeps the second.
  ASSERT_TRUE(w.core().UpdateState([](State& s) { s.LastMessageID = 9; s.ConnectOnStart = true; }).result);
  test::writeFile(w.core().inboxPath(), R"([{"id":9,"title":"","body":"x","created_at":1,"read":false}])");
  // A 401 answer to a request that carried a token marks the login as gone, which makes
  // RefreshAccount call ForgetLogin(false).
  w.service().Answer("GET", "/api/me", FakeReply::JSON(401, R"({"error":"expired"})"));
  auto r = w.core().RefreshAccount(within(10s));
  EXPECT_EQ(r.result, "logged_out");
  // Waits for any spawned task so that the count of logout requests below is final.
  w.core().waitForTasks();
  const State s = w.core().State().value();
  EXPECT_EQ(s.Token, "");
  EXPECT_EQ(s.AccessCode, "");
  EXPECT_FALSE(s.Account.has_value());
  EXPECT_EQ(s.LastMessageID, 0);
  EXPECT_TRUE(s.ConnectOnStart);
  EXPECT_FALSE(std::filesystem::exists(w.core().inboxPath()));
  // ForgetLogin(false) sends no notice.
  EXPECT_EQ(w.service().Count("/api/logout"), 0u);
}

TEST(RefreshAccountTest, BadAnswersNeverCrashNorDamageTheSettings) {
  FakeReply dropped = FakeReply::JSON(200, R"({"email":"x@y.example","code":"PQRSTUVWXYZ2"})");
  dropped.dropAfter = 5;
  // The body is 10 + 4194304 + 2 bytes, which is 12 bytes past the cap.
  FakeReply huge = FakeReply::JSON(200, "{\"email\":\"" + std::string(4 << 20, 'a') + "\"}");  // past 4 MiB
  // Worked size: the 8 leading bytes plus the 24 trailing bytes make 32, so the body is exactly
  // 4194304 bytes, which is at the cap and still accepted.
  FakeReply exact = FakeReply::JSON(200, R"({"pad":")" + std::string((4 << 20) - 32, 'a') + R"(","code":"PQRSTUVWXYZ2"})");
  struct Case {
    std::string name;
    FakeReply reply;
    std::string result;
    std::string code;
  } cases[] = {
      {"not JSON", FakeReply::Text(200, "<html>hello</html>", "text/html"), "offline", kCode},
      {"not an object", FakeReply::JSON(200, "[1,2,3]"), "offline", kCode},
      {"wrong types", FakeReply::JSON(200, R"({"email":5,"status":[],"used_bytes":"9","code":12,"devices":{}})"),
       "done", kCode},
      {"huge numbers", FakeReply::JSON(200, R"({"used_bytes":1e300,"limit_bytes":-1e300,"expires_at":1e19})"), "done",
       kCode},
      {"4 MiB and one byte", huge, "offline", kCode},
      {"exactly 4 MiB", exact, "done", kOtherCode},
      {"connection dropped inside the body", dropped, "offline", kCode},  // a cut answer is no answer
  };
  for (const Case& c : cases) {
    CoreWorld w;
    w.InstallList(2);
    w.LogIn("tok", kCode);
    w.service().Answer("GET", "/api/me", c.reply);
    auto r = w.core().RefreshAccount(within(10s));
    EXPECT_EQ(r.result, c.result) << c.name;
    // The file is still whole: it reads back as the login it holds.
    const State s = decodeState(test::readFile(w.settingsPath()));
    EXPECT_EQ(s.Token, "tok") << c.name;
    EXPECT_EQ(s.AccessCode, c.code) << c.name;
    if (c.name == "huge numbers") {
      ASSERT_TRUE(s.Account.has_value());
      // Numbers beyond the int64 range are clamped to its limits.
      EXPECT_EQ(s.Account->UsedBytes, INT64_MAX);
      EXPECT_EQ(s.Account->LimitBytes, INT64_MIN);
      EXPECT_EQ(s.Account->ExpiresAt, INT64_MAX);
    }
    if (c.name == "wrong types") {
      ASSERT_TRUE(s.Account.has_value());
      EXPECT_EQ(s.Account->Email, "");
      // Members of the wrong type read as empty or zero, and an empty status reads as "DISABLED".
      EXPECT_EQ(s.Account->Status, "DISABLED");
      EXPECT_EQ(s.Account->UsedBytes, 0);
    }
  }
}

TEST(AccountOpsConcurrencyTest, LogOutDuringMeIsNeverUndone) {
  CoreWorld w(CoreWorld::askOnlyEndpoints);
  w.InstallList(2);
  w.LogIn("tok", kCode);
  FakeReply slow = FakeReply::JSON(200, R"({"email":"a@b.example","code":"PQRSTUVWXYZ2"})");
  // The delay keeps /api/me in flight long enough for a log-out to land first.
  slow.delay = 300ms;
  w.service().Answer("GET", "/api/me", slow);
  AccountRefresh r;
  std::thread refresh([&] { r = w.core().RefreshAccount(within(10s)); });
  while (w.service().Count("/api/me") == 0) std::this_thread::sleep_for(2ms);
  // The log-out clears the token, so RefreshAccount's update sees a different token, applies
  // nothing, and reports "logged_out".
  ASSERT_TRUE(w.core().ForgetLogin(true));
  refresh.join();
  w.core().waitForTasks();
  EXPECT_EQ(r.result, "logged_out");
  EXPECT_FALSE(r.codeChanged);
  const State s = w.core().State().value();
  EXPECT_EQ(s.Token, "");
  EXPECT_EQ(s.AccessCode, "");
  EXPECT_FALSE(s.Account.has_value());
  // The notice goes out once, from ForgetLogin(true), and not again from the refresh.
  EXPECT_EQ(w.service().Count("/api/logout"), 1u);
}

TEST(AccountOpsConcurrencyTest, LoginDuringMeKeepsTheNewLogin) {
  CoreWorld w(CoreWorld::askOnlyEndpoints);
  w.InstallList(2);
  w.LogIn("old", kCode);
  FakeReply slow = FakeReply::JSON(200, R"({"email":"old@b.example","code":"PQRSTUVWXYZ2"})");
  slow.delay = 300ms;
  w.service().Answer("GET", "/api/me", slow);
  w.service().Answer("POST", "/api/login", FakeReply::JSON(200, R"({"token":"new","email":"new@b.example"})"));
  AccountRefresh r;
  std::thread refresh([&] { r = w.core().RefreshAccount(within(10s)); });
  while (w.service().Count("/api/me") == 0) std::this_thread::sleep_for(2ms);
  // The new login's answer has no code, so kCode stays, and the refresh's kOtherCode is never
  // written because the token no longer matches "old".
  ASSERT_TRUE(w.core().LogIn(within(10s), "new@b.example", "pw", false).stored);
  refresh.join();
  EXPECT_EQ(r.result, "logged_out");
  const State s = w.core().State().value();
  EXPECT_EQ(s.Token, "new");
  EXPECT_EQ(s.Account->Email, "new@b.example");
  EXPECT_EQ(s.AccessCode, kCode);
}

TEST(ForgetLoginTest, NoticeCarriesTheForgottenToken) {
  CoreWorld w;
  w.InstallList(2);
  w.LogIn("tok", kCode);
  ASSERT_TRUE(w.core().UpdateState([](State& s) { s.Selected = "own:Tokyo"; s.LastMessageID = 4; }).result);
  // The notice's failure is never seen: its answer is discarded inside the spawned task, and
  // ForgetLogin has already returned Ok.
  w.service().Answer("POST", "/api/logout", FakeReply::JSON(500, "{}"));
  ASSERT_TRUE(w.core().ForgetLogin(true));
  const State s = w.core().State().value();  // cleared before the notice goes out
  EXPECT_EQ(s.Token, "");
  EXPECT_EQ(s.LastMessageID, 0);
  EXPECT_EQ(s.Selected, "own:Tokyo");
  w.core().waitForTasks();
  auto sent = requestsTo(w.service(), "/api/logout");
  ASSERT_EQ(sent.size(), 1u);
  // The token is captured inside the same update that clears it, so the notice carries "tok" even
  // though the settings already hold none.
  EXPECT_EQ(sent[0].Header("Authorization").value_or(""), "Bearer tok");
  EXPECT_EQ(sent[0].body, "{}");

  // Logged out already: nothing to tell.
  w.service().ClearRequests();
  // The second call finds an empty token: it still succeeds, but nothing is sent.
  ASSERT_TRUE(w.core().ForgetLogin(true));
  w.core().waitForTasks();
  EXPECT_TRUE(w.service().Requests().empty());
}

// A log-out whose settings cannot be changed says so and deletes nothing: the token stays, and with it the inbox,
// and the service is not told of a log-out that did not happen. Then a refused login is not reported as gone.
TEST(ForgetLoginTest, AFailedChangeDeletesNothing) {
  CoreWorld w;
  w.InstallList(2);
  w.LogIn("tok", kCode);
  const std::string inbox = R"([{"id":9,"title":"","body":"x","created_at":1,"read":false}])";
  test::writeFile(w.core().inboxPath(), inbox);
  const std::string before = test::readFile(w.settingsPath());
  w.service().Answer("GET", "/api/me", FakeReply::JSON(401, R"({"error":"expired"})"));
  // The child's return code names the step that misbehaved, and 10 means the sync fault could not
  // be installed.
  const int rc = test::inChild([&] {
    if (!test::failCalls(test::failing::syncing, EIO)) return 10;
    // With syncing failing with EIO, the update fails, so ForgetLogin returns that error before it
    // clears the inbox or sends a notice.
    if (w.core().ForgetLogin(true)) return 1;
    // The 401 leads to ForgetLogin(false), which fails the same way, so the refresh reports
    // "offline" and not "logged_out".
    if (w.core().RefreshAccount(within(10s)).result != "offline") return 2;
    w.core().waitForTasks();
    return 0;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(test::readFile(w.settingsPath()), before);
  EXPECT_EQ(test::readFile(w.core().inboxPath()), inbox);
  EXPECT_EQ(w.service().Count("/api/logout"), 0u);
}

TEST(ForgetLoginTest, NoticeEndsWithItsOwnLimit) {
  // A 300ms limit for the notice, against a reply stalled for 30s.
  CoreWorld w([](CoreWorld& cw) { cw.options.logoutLimit = 300ms; });
  w.InstallList(2);
  w.LogIn("tok");
  FakeReply stall = FakeReply::JSON(200, "{}");
  stall.delay = 30s;
  w.service().Answer("POST", "/api/logout", stall);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(w.core().ForgetLogin(true));
  // ForgetLogin returns once the settings are changed, while the notice runs as a spawned task.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);  // does not wait for the notice
  w.core().waitForTasks();
  // waitForTasks ends because the notice's own limit cancels it long before the 30s stall.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);  // the notice's own limit, far below the stall
  EXPECT_EQ(w.service().Count("/api/logout"), 1u);
}

TEST(UsageTest, DaysInTheServiceOrder) {
  CoreWorld w;
  w.InstallList(2);
  w.service().Answer("GET", "/api/usage",
                     FakeReply::JSON(200, R"({"days":[{"day":"2026-03-01","bytes":1024.7},"x",{"bytes":"5"},)"
                                          R"({"day":7,"bytes":-3}]})"));
  // The world holds no login, so the token is empty and the request goes out without an
  // Authorization header.
  auto days = w.core().Usage(within(10s));  // no login: sent without a token
  ASSERT_TRUE(days) << days.error().text();
  // Only object items count: "x" is skipped, {"bytes":"5"} reads as "" and 0, day 7 reads as ""
  // while -3 is kept, and 1024.7 becomes 1024.
  EXPECT_EQ(*days, (std::vector<UsageDay>{{"2026-03-01", 1024}, {"", 0}, {"", -3}}));
  EXPECT_FALSE(w.service().Requests().back().Header("Authorization").has_value());
  EXPECT_EQ(base::json::Write(toJSON((*days)[0])), R"({"day":"2026-03-01","bytes":1024})");

  // "days" as an object, not a list, yields no days and still succeeds.
  w.service().Answer("GET", "/api/usage", FakeReply::JSON(200, R"({"days":{"day":"x"}})"));
  days = w.core().Usage(within(10s));
  ASSERT_TRUE(days);
  EXPECT_TRUE(days->empty());

  w.service().Answer("GET", "/api/usage", FakeReply::JSON(503, ""));
  days = w.core().Usage(within(10s));
  ASSERT_FALSE(days);
  // An empty error body has no "error" member, so refusalOf builds the text from the status.
  EXPECT_EQ(days.error().text(), "Server error (503)");
}

TEST(SupportTest, SendsBodyAndLogWithTheToken) {
  CoreWorld w;
  w.InstallList(2);
  w.LogIn("tok");
  // A 201 with a body that is not JSON still counts as delivered.
  w.service().Answer("POST", "/api/support", FakeReply::JSON(201, "not json"));
  ASSERT_TRUE(w.core().Support(within(10s), "It <fails>\n", ""));
  auto sent = requestsTo(w.service(), "/api/support");
  ASSERT_EQ(sent.size(), 1u);
  // The newline is escaped while "<" and ">" stay as written, because the body is written with
  // htmlSafe off.
  EXPECT_EQ(sent[0].body, R"({"body":"It <fails>\n","log":""})");
  EXPECT_EQ(sent[0].Header("Authorization").value_or(""), "Bearer tok");

  w.service().Answer("POST", "/api/support", FakeReply::JSON(400, R"({"error":"Message too long"})"));
  auto r = w.core().Support(within(10s), "x", "log");
  ASSERT_FALSE(r);
  // The refusal's text is taken from the answer's "error" member.
  EXPECT_EQ(r.error().text(), "Message too long");
}

}  // namespace
}  // namespace calvimere::core
