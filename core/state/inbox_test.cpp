/*
 * Tests the inbox file format and the merge rules directly, then the core's message check,
 * mark-all-read and inbox update against a fake service. The tests check what is stored, returned
 * and sent. They also check that failed reads, refused allocations and a full disk leave the
 * stored inbox and the latest number as they were. Some tests fork children or use a private mount
 * namespace, and they skip when the build or privileges do not allow it.
 */
#include "core/state/inbox.h"

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "core/core.h"
#include "core/core_fixture_test.h"
#include "core/testsupport/fixture_test.h"
#include "core/testsupport/syscall_fault_test.h"
#include "testing/alloc_fault.h"

namespace calvimere::core {
namespace {

using namespace std::chrono_literals;
using test::CoreWorld;
using test::within;
using testing::FakeReply;

// A stored message has CreatedAt of 100 plus its ID, and a fetched one has body "new" and
// CreatedAt equal to its ID, so a test can tell which copy was kept.
StoredMessage stored(std::int64_t id, bool read = false, std::string body = "") {
  return {.ID = id, .Title = "t" + std::to_string(id), .Body = std::move(body), .CreatedAt = 100 + id, .Read = read};
}
Message fetched(std::int64_t id) { return {.ID = id, .Title = "t" + std::to_string(id), .Body = "new", .CreatedAt = id}; }

std::vector<std::int64_t> ids(const std::vector<StoredMessage>& in) {
  std::vector<std::int64_t> out;
  for (const auto& m : in) out.push_back(m.ID);
  return out;
}
std::vector<std::int64_t> ids(const std::vector<Message>& in) {
  std::vector<std::int64_t> out;
  for (const auto& m : in) out.push_back(m.ID);
  return out;
}

// The exact written text is pinned, and decoding it must give back the same list.
TEST(InboxFileTest, ReadsOnlyWhatItWrites) {
  const std::vector<StoredMessage> two = {stored(9, true, "a\u2028<b>"), stored(7)};
  const std::string text = encodeInbox(two);
  EXPECT_EQ(text, R"([{"id":9,"title":"t9","body":"a\u2028<b>","created_at":109,"read":true},)"
                  R"({"id":7,"title":"t7","body":"","created_at":107,"read":false}])");
  EXPECT_EQ(decodeInbox(text), two);
  EXPECT_EQ(encodeInbox({}), "null");
  // Each text must decode to an empty inbox. "null" and "[]" are well formed but empty. The rest
  // are broken: trailing text, cut-off text, a non-object entry, a fractional or string ID, a
  // number for "read", or an ID past the int64 range.
  for (const std::string bad : {"null", "[]", "", "{}", "[1]", "[null]", R"([{"id":1.5}])", R"([{"id":"1"}])",
                                R"([{"read":1}])", R"([{"id":1}] x)", R"([{"id":1},)", "[{\"id\":9223372036854775808}]"}) {
    EXPECT_TRUE(decodeInbox(bad).empty()) << bad;
  }
  // Unknown keys are ignored; missing ones stay empty.
  EXPECT_EQ(decodeInbox(R"([{"id":3,"extra":[1]}])"), (std::vector<StoredMessage>{{3, "", "", 0, false}}));
}

// Each case lists the expected inbox IDs, the fresh IDs and the IDs marked read, in inbox order.
TEST(MergeInboxTest, Rules) {
  struct Case {
    std::string name;
    std::vector<StoredMessage> stored;
    std::vector<Message> fetched;
    std::int64_t readUpTo;
    std::vector<std::int64_t> inbox;
    std::vector<std::int64_t> fresh;
    std::vector<std::int64_t> readIDs;
  };
  // 48 stored messages (48 down to 1) plus 5 fetched ones (49 to 53) give 53. The 5 new ones go
  // first and the stored ones fill the remaining 45 places, 48 down to 4, so 3, 2 and 1 drop.
  std::vector<StoredMessage> many;
  for (int i = 48; i >= 1; --i) many.push_back(stored(i));
  std::vector<std::int64_t> manyAfter = {53, 52, 51, 50, 49};
  for (int i = 48; i >= 4; --i) manyAfter.push_back(i);
  // In the "read elsewhere" case, readUpTo 8 marks stored 8 and 2 read and leaves 10 unread.
  // Fetched 7 is stored as read and is not fresh, and only 9 is fresh.
  const Case cases[] = {
      {"new ones sorted ahead, returned in answer order", {stored(3)}, {fetched(5), fetched(9), fetched(7)}, 0,
       {9, 7, 5, 3}, {5, 9, 7}, {}},
      {"already stored: neither stored again nor returned", {stored(9), stored(3)}, {fetched(9), fetched(4)}, 0,
       {4, 9, 3}, {4}, {}},
      {"read elsewhere", {stored(8), stored(2), stored(10)}, {fetched(7), fetched(9)}, 8, {9, 7, 8, 2, 10}, {9},
       {7, 8, 2}},
      {"cut to fifty", many, {fetched(49), fetched(50), fetched(51), fetched(52), fetched(53)}, 0, manyAfter,
       {49, 50, 51, 52, 53}, {}},
      {"fetched duplicates are not compared with each other", {}, {fetched(6), fetched(6)}, 0, {6, 6}, {6, 6}, {}},
  };
  for (const Case& c : cases) {
    MergeResult r = mergeInbox(c.stored, c.fetched, c.readUpTo);
    EXPECT_EQ(ids(r.inbox), c.inbox) << c.name;
    EXPECT_EQ(ids(r.fresh), c.fresh) << c.name;
    std::vector<std::int64_t> read;
    for (const auto& m : r.inbox) {
      if (m.Read) read.push_back(m.ID);
    }
    EXPECT_EQ(read, c.readIDs) << c.name;
  }
  // The stored copy keeps its text.
  MergeResult r = mergeInbox({stored(9, false, "old")}, {fetched(9)}, 0);
  EXPECT_EQ(r.inbox[0].Body, "old");
}

// Each test starts with an installed list and a login with token "tok".
class CheckMessagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    w.InstallList(2);
    w.LogIn("tok");
  }
  void answer(const std::string& body) { w.service().Answer("GET", "/api/messages", FakeReply::JSON(200, body)); }
  std::string inboxText() { return test::readFile(w.core().inboxPath()); }
  CoreWorld w;
};

TEST_F(CheckMessagesTest, MergesAndStoresTheLatestNumber) {
  // The stored latest number 4 must be sent as after=4.
  ASSERT_TRUE(w.core().UpdateState([](State& s) { s.LastMessageID = 4; }).result);
  // The answer mixes a fractional created_at, a non-object entry, an entry holding only an ID and
  // an entry whose title is a number.
  answer(R"({"messages":[{"id":5,"title":"Hi","body":"b5","created_at":1.9},"junk",{"id":9},{"id":7,"title":3}],)"
         R"("latest_id":9,"read_id":0})");
  auto r = w.core().CheckMessages(within(10s));
  ASSERT_TRUE(r) << r.error().text();
  // The non-object entry is dropped and the rest come back in answer order.
  EXPECT_EQ(ids(*r), (std::vector<std::int64_t>{5, 9, 7}));
  // The fractional created_at of 1.9 must read as 1.
  EXPECT_EQ((*r)[0], (Message{5, "Hi", "b5", 1}));
  // The inbox holds the same messages, highest ID first.
  EXPECT_EQ(ids(w.core().Inbox()), (std::vector<std::int64_t>{9, 7, 5}));
  EXPECT_EQ(w.core().State().value().LastMessageID, 9);
  const auto sent = w.service().Requests().back();
  EXPECT_EQ(sent.path, "/api/messages");
  EXPECT_EQ(sent.query, "after=4");
  EXPECT_EQ(sent.Header("Authorization").value_or(""), "Bearer tok");

  // Nothing new and nothing read: the file stays as it is, a lower latest number changes nothing.
  answer(R"({"messages":[],"latest_id":3,"read_id":0})");
  const std::string before = inboxText();
  // The write time is set to the minimum so that any rewrite of the file would show in the check
  // below.
  std::filesystem::last_write_time(w.core().inboxPath(), std::filesystem::file_time_type::min());
  const auto stamp = std::filesystem::last_write_time(w.core().inboxPath());
  r = w.core().CheckMessages(within(10s));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  EXPECT_EQ(std::filesystem::last_write_time(w.core().inboxPath()), stamp);
  EXPECT_EQ(inboxText(), before);
  EXPECT_EQ(w.core().State().value().LastMessageID, 9);
  // The request asks after=9, so the answer's lower latest_id of 3 did not lower the stored
  // number.
  EXPECT_EQ(w.service().Requests().back().query, "after=9");
}

TEST_F(CheckMessagesTest, EmptyAnswerStillStoresAHigherLatestNumber) {
  answer(R"({"messages":[],"read_id":0,"latest_id":12})");
  auto r = w.core().CheckMessages(within(10s));
  ASSERT_TRUE(r);
  // With nothing to merge, no inbox file is created, yet the higher latest number is kept.
  EXPECT_FALSE(std::filesystem::exists(w.core().inboxPath()));
  EXPECT_EQ(w.core().State().value().LastMessageID, 12);
  // An answer that is not JSON still counts as a successful check.
  answer("<html>");
  ASSERT_TRUE(w.core().CheckMessages(within(10s)));
  EXPECT_EQ(w.core().State().value().LastMessageID, 12);  // missing latest keeps the number
}

TEST_F(CheckMessagesTest, FailuresChangeNothing) {
  test::writeFile(w.core().inboxPath(), encodeInbox({stored(2)}));
  ASSERT_TRUE(w.core().UpdateState([](State& s) { s.LastMessageID = 2; }).result);
  w.service().Answer("GET", "/api/messages", FakeReply::JSON(401, R"({"error":"expired"})"));
  auto r = w.core().CheckMessages(within(10s));
  ASSERT_FALSE(r);
  // A 401 answer must come back as an AccountError flagged as logged out.
  ASSERT_NE(r.error().As<AccountError>(), nullptr);
  EXPECT_TRUE(r.error().As<AccountError>()->LoggedOut);
  // Neither the inbox nor the latest number may change on failure.
  EXPECT_EQ(ids(w.core().Inbox()), (std::vector<std::int64_t>{2}));
  EXPECT_EQ(w.core().State().value().LastMessageID, 2);
  EXPECT_EQ(w.core().State().value().Token, "tok");  // the check itself forgets nothing
}

TEST_F(CheckMessagesTest, DamagedInboxReadsEmptyAndIsReplaced) {
  // The file is cut off inside the array, so it reads as an empty inbox.
  test::writeFile(w.core().inboxPath(), "[{\"id\":1,");
  EXPECT_TRUE(w.core().Inbox().empty());
  answer(R"({"messages":[{"id":3}],"latest_id":3})");
  ASSERT_TRUE(w.core().CheckMessages(within(10s)));
  // The damaged contents are replaced by the merge rather than kept.
  EXPECT_EQ(ids(w.core().Inbox()), (std::vector<std::int64_t>{3}));
}

TEST(CheckMessagesNoLoginTest, RefreshesTheListButAsksNothing) {
  auto now = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
  // The list's steady clock is injected so that the refresh schedule can be moved forward without
  // waiting.
  CoreWorld w([now](CoreWorld& cw) { cw.options.list.now = [now] { return *now; }; });
  w.InstallList(2);
  auto r = w.core().CheckMessages(within(10s));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  // Without a login the check still runs the list refresh once but never asks for messages.
  EXPECT_EQ(w.service().Count("/api/vpn/servers"), 1u);  // the not-forced refresh ran
  EXPECT_EQ(w.service().Count("/api/messages"), 0u);
  // Past the forced interval but well within the hour: a not-forced refresh does not fetch again.
  *now += 2min;
  ASSERT_TRUE(w.core().CheckMessages(within(10s)));
  EXPECT_EQ(w.service().Count("/api/vpn/servers"), 1u);
}

TEST(CheckMessagesConcurrencyTest, LogOutDuringTheCheckKeepsNumberZero) {
  CoreWorld w(CoreWorld::askOnlyEndpoints);
  w.InstallList(2);
  w.LogIn("tok");
  // The delay keeps the request in flight long enough for the logout below to land during it.
  FakeReply slow = FakeReply::JSON(200, R"({"messages":[{"id":5}],"latest_id":5})");
  slow.delay = 300ms;
  w.service().Answer("GET", "/api/messages", slow);
  // The check runs on its own thread while this thread waits for the request to reach the service.
  std::thread check([&] { ASSERT_TRUE(w.core().CheckMessages(within(10s))); });
  while (w.service().Count("/api/messages") == 0) std::this_thread::sleep_for(2ms);
  ASSERT_TRUE(w.core().ForgetLogin(false));
  check.join();
  // The finished check must not store its latest number 5 after the logout has cleared the login.
  EXPECT_EQ(w.core().State().value().LastMessageID, 0);
  EXPECT_EQ(w.core().State().value().Token, "");
}

TEST(MarkAllReadTest, MarksAndReportsTheHighestNumber) {
  CoreWorld w;
  w.InstallList(2);
  w.LogIn("tok");
  w.core().MarkAllRead();  // no inbox file: one holding null, no report
  w.core().waitForTasks();
  EXPECT_EQ(test::readFile(w.core().inboxPath()), "null");
  EXPECT_EQ(w.service().Count("/api/messages/read"), 0u);

  for (int round = 0; round < 2; ++round) {  // also when everything was read before
    // The negative ID and the already-read 12 show that the report carries the highest ID even
    // when that message was read before.
    test::writeFile(w.core().inboxPath(), encodeInbox({stored(7), stored(12, true), stored(-3)}));
    w.core().MarkAllRead();
    for (const auto& m : w.core().Inbox()) EXPECT_TRUE(m.Read) << m.ID;
  }
  w.core().waitForTasks();
  auto sent = w.service().Requests();
  // Two reports are expected, one for each round.
  ASSERT_EQ(w.service().Count("/api/messages/read"), 2u);
  EXPECT_EQ(sent.back().body, R"({"id":12})");
  EXPECT_EQ(sent.back().Header("Authorization").value_or(""), "Bearer tok");

  // Logged out: marked locally, nothing sent.
  ASSERT_TRUE(w.core().ForgetLogin(false));
  // After the logout, a fresh unread file is written, and it must still be marked locally.
  test::writeFile(w.core().inboxPath(), encodeInbox({stored(7)}));
  w.service().ClearRequests();
  w.core().MarkAllRead();
  w.core().waitForTasks();
  EXPECT_TRUE(w.core().Inbox()[0].Read);
  EXPECT_EQ(w.service().Count("/api/messages/read"), 0u);
}

// An inbox that exists but could not be read is not an empty one: neither marking all read nor the merge of a
// message check writes, and both report nothing read.
TEST(InboxReadTest, FailedReadsWriteNothing) {
  CoreWorld w;
  w.InstallList(2);
  w.LogIn("tok");
  const std::string path = w.core().inboxPath();
  // The file is written once and must be byte for byte the same after every child.
  const std::string before = encodeInbox({stored(7), stored(12, true)});
  test::writeFile(path, before);
  struct Case {
    test::failing call;
    int err;
    std::string text;
  } cases[] = {
      {test::failing::openForReading, EMFILE, "open " + path + ": too many open files"},
      {test::failing::openForReading, ENFILE, "open " + path + ": too many open files in system"},
      {test::failing::openForReading, ENOMEM, "open " + path + ": cannot allocate memory"},
      {test::failing::openForReading, EACCES, "open " + path + ": permission denied"},
      {test::failing::reading, EIO, "read " + path + ": input/output error"},
  };
  // No task of the core may hold its locks when the children are forked.
  ASSERT_TRUE(w.service().WaitUntilIdle());
  w.core().waitForTasks();
  for (const Case& c : cases) {
    const int rc = test::inChild([&] {
      // A return of 10 means the fault could not be set up, which the check below counts as
      // failure.
      if (!test::failCalls(c.call, c.err)) return 10;
      bool ran = false;
      // Each child makes the chosen call fail and runs both an inbox update and a mark-all-read.
      auto merged = w.core().updateInbox([&](std::vector<StoredMessage> inbox) {
        ran = true;
        return mergeInbox(std::move(inbox), {fetched(20)}, 0).inbox;
      });
      // The update must fail with exactly the read error text and must not call the change
      // function.
      if (merged || merged.error().text() != c.text || ran) return 1;
      w.core().MarkAllRead();
      return 0;
    });
    EXPECT_EQ(rc, 0) << c.text;
    // The parent checks that no child changed the file.
    EXPECT_EQ(test::readFile(path), before) << c.text;
  }
  w.core().waitForTasks();
  // No child may have sent a read report.
  EXPECT_EQ(w.service().Count("/api/messages/read"), 0u);
}

// Each allocation of a merge refused in turn: the merge is written whole or not at all (also when the refusal ends the
// program), and no stored message is lost.
TEST(InboxReadTest, AllocationFailuresLoseNoMessage) {
  // The test skips when this build cannot refuse allocations.
  if (!testing::AllocationFaultsAvailable()) GTEST_SKIP() << "no allocation can be refused in this build";
  CoreWorld w;
  w.InstallList(2);
  const std::string path = w.core().inboxPath();
  const std::vector<StoredMessage> old = {stored(7), stored(12, true)};
  auto merge = [](std::vector<StoredMessage> inbox) { return mergeInbox(std::move(inbox), {fetched(20)}, 0).inbox; };
  test::writeFile(path, encodeInbox(old));
  // One unfaulted merge is run to count its allocations, so that each one can be refused in turn
  // below.
  const long n = testing::CountAllocations([&] { (void)w.core().updateInbox(merge); });
  // The merge must allocate more than 10 times for the refusals to cover anything.
  ASSERT_GT(n, 10);
  // The file must hold either the full merged list (20, 7, 12) or the old one unchanged.
  auto holds = [&](bool merged) {
    return ids(decodeInbox(test::readFile(path))) == (merged ? std::vector<std::int64_t>{20, 7, 12} : ids(old));
  };
  ASSERT_TRUE(w.service().WaitUntilIdle());
  w.core().waitForTasks();
  const test::AllocationTries tries = test::eachAllocationInChild(
      n,
      [&](long i) {
        // The old inbox is restored before each attempt, because an earlier child's merge may have
        // rewritten it.
        test::writeFile(path, encodeInbox(old));
        // The lambda is noexcept, so an allocation failure that escapes ends the child instead of
        // being caught.
        const bool ok = [&]() noexcept {  // a refusal that escapes ends the program, as it may
          testing::FailAllocation fail(i);
          return static_cast<bool>(w.core().updateInbox(merge));
        }();
        // The child returns 0 when the merge succeeded and the file holds it, and 1 when the merge
        // failed and the file holds the old inbox. It returns 2 when the file holds neither.
        return holds(ok) ? (ok ? 0 : 1) : 2;
      },
      [&](long i) { EXPECT_TRUE(holds(false) || holds(true)) << "allocation " << i << " ended the child"; });
  // No refused allocation may leave the file holding something other than the old or the merged
  // list.
  EXPECT_EQ(tries.lostAt, -1) << "allocation " << tries.lostAt << " lost a message";
  // At least one refusal must have made the merge report failure.
  EXPECT_GT(tries.failed, 0);
}

// Runs `body` on a thread of its own inside a private mount namespace where `dir` is a tmpfs of `size`; the mount
// goes with the thread. False when no namespace can be had (not root).
bool onSmallDisk(const std::string& dir, const std::string& size, const std::function<void()>& body) {
  bool mounted = false;
  std::thread t([&] {
    // Only this thread and those it starts see the mount.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", dir.c_str(), "tmpfs", 0, ("size=" + size).c_str()) != 0) {
      // mounted stays false, so the caller can skip the test.
      return;
    }
    mounted = true;
    body();
  });
  // The thread is joined before `mounted` is read, so reading it is ordered after the thread's
  // write.
  t.join();
  return mounted;
}

TEST(CheckMessagesDiskTest, AFullDiskLosesNoMessage) {
  test::TempDir data;
  // 20 bodies of 4096 bytes each come to 81920 bytes, more than the 64k tmpfs holds.
  const bool ran = onSmallDisk(data.path(), "64k", [&] {
    CoreWorld w([&](CoreWorld& cw) { cw.env.DataDir = data.path(); });
    w.InstallList(2);
    w.LogIn("tok");  // the settings fit, the inbox below does not
    std::string messages;
    for (int id = 1; id <= 20; ++id) {
      if (!messages.empty()) messages += ",";
      messages += R"({"id":)" + std::to_string(id) + R"(,"title":"t","body":")" + std::string(4096, 'x') +
                  R"(","created_at":1})";
    }
    w.service().Answer("GET", "/api/messages",
                       FakeReply::JSON(200, R"({"messages":[)" + messages + R"(],"latest_id":20,"read_id":0})"));

    // The check must fail rather than report messages it could not store.
    auto full = w.core().CheckMessages(within(10s));
    ASSERT_FALSE(full) << "reported " << full->size() << " messages that were not stored";
    // The error must name the inbox file.
    EXPECT_NE(full.error().text().find("inbox.json"), std::string::npos) << full.error().text();
    // The latest number stays 0, so the next check asks for the same messages again.
    EXPECT_EQ(w.core().State().value().LastMessageID, 0);
    EXPECT_TRUE(w.core().Inbox().empty());

    // Room again: the next check asks for the same messages, and gets them all.
    ASSERT_EQ(::mount("tmpfs", data.path().c_str(), "tmpfs", MS_REMOUNT, "size=1m"), 0) << std::strerror(errno);
    auto later = w.core().CheckMessages(within(10s));
    ASSERT_TRUE(later) << later.error().text();
    // The retry asks from 0 because the failed check advanced nothing.
    EXPECT_EQ(w.service().Requests().back().query, "after=0");
    EXPECT_EQ(later->size(), 20u);
    EXPECT_EQ(w.core().Inbox().size(), 20u);
    EXPECT_EQ(w.core().State().value().LastMessageID, 20);
  });
  // The skip is reported only after the thread has ended, when the mount could not be made.
  if (!ran) GTEST_SKIP() << "no private mount namespace";
}

}  // namespace
}  // namespace calvimere::core
