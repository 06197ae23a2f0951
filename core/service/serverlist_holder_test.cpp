/*
 * Tests the server-list holder against the fake service and keys of `testing::AccountWorld`. They
 * cover start-up from the built-in list or the stored copy, and refreshes that ask every source
 * and install and store only a strictly newer version. They also cover the failure paths: an
 * unread copy, refused memory, oversized or non-200 bodies, slow or stalled sources, proxies, an
 * unwritable folder and a thread limit. Several tests change `w.listOptions` before their first
 * call of `w.list()`, and the change callback is set before the refresh it observes. The
 * concurrency tests check that readers run alongside `set` and that refreshes never overlap.
 */
#include "core/service/serverlist_holder.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "core/service/account_client.h"
#include "core/state/store.h"
#include "core/testsupport/syscall_fault_test.h"
#include "testing/alloc_fault.h"
#include "testing/sanitized.h"
#include "testing/scoped_env.h"
#include "testing/account_world.h"
#include "testing/thread_limit.h"
#include "testing/tls_peer.h"

namespace calvimere::core {
namespace {

using namespace std::chrono_literals;
using testing::FakeReply;

// The context for calls where a test sets no deadline of its own.
base::Context ctx() { return base::Context::Background(); }

// Reads the whole file as bytes; a file that cannot be opened gives an empty string, not an error.
std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// The envelope with an ignored member added so that its text is exactly `size` bytes.
std::string paddedTo(const std::string& envelope, std::size_t size) {
  // Drops the envelope's closing '}' and opens a string member, which the tail closes along with
  // the object. Example: for a 100-byte envelope, head is 99 + 8 = 107 bytes, so the padding is
  // size - 109 'p's. The envelope must end in '}', and `size` must be at least head plus tail.
  std::string head = envelope.substr(0, envelope.size() - 1) + ",\"pad\":\"";
  std::string tail = "\"}";
  return head + std::string(size - head.size() - tail.size(), 'p') + tail;
}

// A proxy on 127.0.0.1 that records the first line of every request it gets and refuses each with 403.
class refusingProxy {
 public:
  // Binding to port 0 lets the system pick a free loopback port, which getsockname reads back. On
  // any failure the test is marked failed, no thread starts and port_ stays 0.
  refusingProxy() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "proxy socket";
      return;
    }
    port_ = ntohs(a.sin_port);
    // Serves one request per connection: reads until the blank line ending the headers (or end of
    // input), keeps only the request line, then refuses and closes.
    loop_ = std::thread([this] {
      while (true) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        // accept fails once the destructor has shut the socket down.
        if (c < 0) return;  // shut down
        std::string head;
        char buf[1024];
        while (head.find("\r\n\r\n") == std::string::npos) {
          ssize_t n = ::read(c, buf, sizeof buf);
          if (n <= 0) break;
          head.append(buf, static_cast<std::size_t>(n));
        }
        {
          std::lock_guard<std::mutex> lock(mu_);
          lines_.push_back(head.substr(0, head.find("\r\n")));
        }
        // `sizeof refusal - 1` leaves out the terminating NUL.
        const char refusal[] = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        (void)!::write(c, refusal, sizeof refusal - 1);
        ::close(c);
      }
    });
  }
  // Shutdown, then join, then close: the socket is closed only after the loop thread can no longer
  // use it.
  ~refusingProxy() {
    ::shutdown(fd_, SHUT_RDWR);  // ends the accept
    if (loop_.joinable()) loop_.join();
    ::close(fd_);
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Returns a copy under the lock, since the loop thread appends concurrently.
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread loop_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// `file()` is the copy the holder stores in the world's data folder; `mirror(n)` is the path of
// the n-th of the five mirrors these tests expect the fake service to be asked for.
class ServerListTest : public ::testing::Test {
 protected:
  std::string file() const { return w.dataDir + "/server-list.json"; }
  std::string mirror(int n) const { return "/mirror/" + std::to_string(n) + "/servers.json"; }
  testing::AccountWorld w;
};

// With the production options the built-in list is version 0 with no account endpoints, and its
// two links group into one location named after them, with a VLESS and a Hysteria2 entry.
TEST_F(ServerListTest, StartsFromTheBuiltInList) {
  auto list = newServerList(w.dataDir);  // the production options
  ServerListData cur = *list->Current();
  EXPECT_EQ(cur.Version, 0);
  EXPECT_TRUE(cur.API.empty());
  EXPECT_EQ(cur.Links, defaultBuiltinLinks());
  EXPECT_FALSE(cur.Routing.VPNDomains.has_value());
  ASSERT_EQ(list->Servers()->size(), 1u);
  const OwnServer& tokyo = list->Servers()->at(0);
  EXPECT_EQ(tokyo.ID, "own:Tokyo");
  EXPECT_EQ(tokyo.Name, "Tokyo");
  ASSERT_EQ(tokyo.Entries.size(), 2u);
  EXPECT_EQ(tokyo.Entries[0].Protocol, ProtocolVLESS);
  EXPECT_EQ(tokyo.Entries[1].Protocol, ProtocolHysteria2);
  EXPECT_EQ(tokyo.Entries[1].Name, "Tokyo UDP");
  EXPECT_EQ(tokyo.Entries[1].PinSHA256.size(), 44u);
  EXPECT_EQ(defaultBuiltinMirrors().size(), 5u);
  EXPECT_EQ(defaultWebAPIURL(), "https://" + std::string(build::webAPIHost) + "/api/vpn/servers");
  EXPECT_EQ(serverListOptions().webAPIToken.size(), 48u);
}

// Only a copy that opens with the world's keys and has a version above 0 replaces the built-in
// list. A negative version counts like 0, and an envelope from a different maker does not open.
TEST_F(ServerListTest, StoredCopyCountsOnlyWhenItOpensAboveVersionZero) {
  struct Case {
    const char* name;
    std::string stored;
    std::int64_t want;
  } cases[] = {
      {"version 5", w.Envelope(5), 5},
      {"version 0", w.Envelope(0), 0},
      {"version -3", w.Envelope(-3), 0},
      {"not an envelope", "{\"data\":", 0},
      {"signed by someone else", testing::EnvelopeMaker().Envelope(testing::ListPayload().Text()), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case overwrites the same file, and a fresh holder reads it in its constructor.
    ASSERT_TRUE(writeFileAtomic(file(), c.stored).ok());
    auto list = newServerList(w.dataDir, w.listOptions);
    EXPECT_EQ(list->Current()->Version, c.want);
    // The built-in list has version 0 as well: a copy that does not count leaves the built-in links in force.
    EXPECT_EQ(list->Current()->Links == w.listOptions.builtinLinks, c.want == 0);
  }
}

// A copy that is there but could not be read (no descriptor to spare at start) is not an absent one: it is read again
// at the next refresh, and an older list from the sources never replaces it.
TEST_F(ServerListTest, ACopyThatCouldNotBeReadIsReadAgainNotReplaced) {
  if (testing::Sanitized) GTEST_SKIP() << "a sanitizer's runtime does not work without descriptors of its own";
  const std::string v9 = w.Envelope(9);
  ASSERT_TRUE(writeFileAtomic(file(), v9).ok());
  // Finds the lowest free descriptor and makes it the soft limit, so no new descriptor can be
  // opened. Example: with 0 to 6 open, dup gives 7, and a limit of 7 allows only 0 to 6, all in
  // use.
  rlimit was{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &was), 0);
  const int lowest = ::dup(0);
  ASSERT_GE(lowest, 0);
  ::close(lowest);
  const rlimit none{static_cast<rlim_t>(lowest), was.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
  // The constructor cannot open the copy, so the built-in version 0 is in force and the copy is
  // remembered as unread.
  auto list = newServerList(w.dataDir, w.listOptions);
  // The limit is restored before anything else opens a file.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &was), 0);
  EXPECT_EQ(list->Current()->Version, 0);

  const std::string v5 = w.Envelope(5);
  // Every source offers version 5, older than the stored 9. The refresh re-reads the copy and
  // installs 9, which is newer than the built-in 0, so it returns true and calls back once; the
  // file keeps v9's text.
  for (const std::string& path : {mirror(1), mirror(2), std::string("/api/vpn/servers")}) {
    w.service.Answer("GET", path, FakeReply::JSON(200, v5));
  }
  int changes = 0;
  list->setOnChange([&] { ++changes; });
  EXPECT_TRUE(list->Refresh(ctx(), w.account(), false));
  EXPECT_EQ(list->Current()->Version, 9);
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(slurp(file()), v9);
}

// A copy that could not be opened for want of memory is no damaged one: from whichever allocation of the start on
// memory is refused, the stored list is in force after the next refresh, which only re-reads it (no source answers).
TEST_F(ServerListTest, ACopyThatCouldNotBeOpenedForWantOfMemoryIsKept) {
  if (!testing::AllocationFaultsAvailable()) GTEST_SKIP() << "no allocation can be refused in this build";
  const std::string v7 = w.Envelope(7);
  ASSERT_TRUE(writeFileAtomic(file(), v7).ok());
  // No mirrors, and a web API on loopback port 1, so no source yields a list and the refresh can
  // only re-read the copy.
  serverListOptions o = w.listOptions;
  o.builtinMirrors.clear();
  o.webAPIURL = "https://127.0.0.1:1/api/vpn/servers";
  // Counts the allocations of one start, to choose where refusals begin.
  const long n = testing::CountAllocations([&] { (void)newServerList(w.dataDir, o); });
  ASSERT_GT(n, 100);
  constexpr long tries = 400;
  // Each try runs in a child process. With more than 400 allocations the tries are spread evenly;
  // for n = 1000, try 3 refuses from allocation 3 * 1000 / 400 = 7 on. Results: 1 means the start
  // threw, 2 means the wrong version is in force, 3 means the file changed.
  const test::AllocationTries seen = test::eachAllocationInChild(
      std::min(n, tries),
      [&](long k) {
        std::unique_ptr<serverList> list;
        try {
          // Refusals end with this try block, so the account client and Refresh run with memory
          // available.
          testing::FailAllocation fail(n <= tries ? k : k * n / tries, testing::AllocationThreads::This,
                                       testing::Refusal::FromThenOn);
          list = newServerList(w.dataDir, o);
        } catch (const std::bad_alloc&) {
          return 1;  // the start fails as a whole; the copy is as it was
        }
        accountClient account(*list, "test", w.ClientOptions());
        (void)list->Refresh(ctx(), account, false);
        if (list->Current()->Version != 7) return 2;
        if (slurp(file()) != v7) return 3;
        return 0;
      },
      [](long) {});
  EXPECT_EQ(seen.lostAt, -1) << "the stored list was taken for a damaged one at try " << seen.lostAt;
}

// While the copy stays unread a fetched list is in force but never written over it, also when the re-read at the
// refresh fails again; once it reads, the stored newer list wins.
TEST_F(ServerListTest, AnUnreadCopyIsNotWrittenOverWhenTheReReadFailsAgain) {
  // A zero interval keeps the second unforced refresh below from being held back.
  w.listOptions.interval = std::chrono::milliseconds(0);
  // A link to this process's memory, whose first page is not mapped: it opens, and every read fails.
  ASSERT_EQ(::symlink("/proc/self/mem", file().c_str()), 0);
  // The link opens but every read fails, so the copy stays unread and the built-in list is in
  // force.
  auto list = newServerList(w.dataDir, w.listOptions);
  EXPECT_EQ(list->Current()->Version, 0);
  const std::string v6 = w.Envelope(6);
  for (int m = 1; m <= 5; ++m) w.service.Answer("GET", mirror(m), FakeReply::JSON(200, v6));
  w.service.Answer("GET", "/api/vpn/servers", FakeReply::JSON(200, v6));
  accountClient account(*list, "test", w.ClientOptions());
  EXPECT_TRUE(list->Refresh(ctx(), account, false));
  EXPECT_EQ(list->Current()->Version, 6);
  // lstat examines the link itself, not its target, so a link still there means no write replaced
  // it.
  struct stat st {};
  ASSERT_EQ(::lstat(file().c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the unread copy was written over";

  // Replacing the link with a readable version 7 lets the next refresh re-read it; 7 beats the 6
  // in force and the file keeps its text.
  ASSERT_EQ(::unlink(file().c_str()), 0);
  const std::string v7 = w.Envelope(7);
  ASSERT_TRUE(writeFileAtomic(file(), v7).ok());
  EXPECT_TRUE(list->Refresh(ctx(), account, false));
  EXPECT_EQ(list->Current()->Version, 7);
  EXPECT_EQ(slurp(file()), v7);
}

// Version 3 is in force. Three sources answer with two distinct version-7 envelopes and one
// version 9; only 9 is installed and stored, once.
TEST_F(ServerListTest, HighestVersionWinsAndItsTextIsStored) {
  w.InstallList(3);
  std::string v7a = w.Envelope(7), v7b = w.Envelope(7), v9 = w.Envelope(9);
  w.service.Answer("GET", mirror(1), FakeReply::JSON(200, v7a));
  w.service.Answer("GET", mirror(2), FakeReply::JSON(200, v9));
  w.service.Answer("GET", "/api/vpn/servers", FakeReply::JSON(200, v7b));
  int changes = 0;
  w.list().setOnChange([&] {
    changes++;
    // Called after the list is stored and installed.
    EXPECT_EQ(w.list().Current()->Version, 9);
    EXPECT_EQ(slurp(file()), v9);
  });
  EXPECT_TRUE(w.list().Refresh(ctx(), w.account(), false));
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(w.list().Current()->Version, 9);
  EXPECT_EQ(slurp(file()), v9);
  // The next start uses the stored copy.
  EXPECT_EQ(newServerList(w.dataDir, w.listOptions)->Current()->Version, 9);
}

// The two envelopes share a version but differ in text. Mirror 1 answers a second late, so the
// stored text shows that an equal version arriving later does not replace the first.
TEST_F(ServerListTest, AmongEqualVersionsTheFirstToArriveWins) {
  std::string early = w.Envelope(9), late = w.Envelope(9);
  ASSERT_NE(early, late);
  FakeReply slow = FakeReply::JSON(200, late);
  slow.delay = 1s;
  w.service.Answer("GET", mirror(1), slow);
  w.service.Answer("GET", mirror(5), FakeReply::JSON(200, early));
  EXPECT_TRUE(w.list().Refresh(ctx(), w.account(), false));
  EXPECT_EQ(slurp(file()), early);
}

// The file holds text that is no envelope. Answers equal to (4) or older than (2) the list in
// force leave it unwritten, the callback uncalled and Refresh false.
TEST_F(ServerListTest, NothingNewerChangesNothing) {
  w.InstallList(4);
  ASSERT_TRUE(writeFileAtomic(file(), "previous").ok());
  w.service.Answer("GET", mirror(1), FakeReply::JSON(200, w.Envelope(4)));
  w.service.Answer("GET", mirror(2), FakeReply::JSON(200, w.Envelope(2)));
  bool called = false;
  w.list().setOnChange([&] { called = true; });
  EXPECT_FALSE(w.list().Refresh(ctx(), w.account(), false));
  EXPECT_FALSE(called);
  EXPECT_EQ(slurp(file()), "previous");
  EXPECT_EQ(w.list().Current()->Version, 4);
}

// The clock is shared through a pointer so the lambda copied into the options sees each advance.
// 59 minutes after the first fetch is held back and 120 minutes is not. A forced call 30 seconds
// after a fetch is held back, and 61 seconds is not. No answer is newer, so every call returns
// false.
TEST_F(ServerListTest, MinimumIntervals) {
  auto now = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
  w.listOptions.now = [now] { return *now; };
  auto fetches = [&] { return w.service.Count(mirror(1)); };
  EXPECT_FALSE(w.list().Refresh(ctx(), w.account(), false));  // the first attempt fetches at once
  EXPECT_EQ(fetches(), 1u);
  *now += 59min;
  EXPECT_FALSE(w.list().Refresh(ctx(), w.account(), false));
  EXPECT_EQ(fetches(), 1u);
  *now += 61min;
  EXPECT_FALSE(w.list().Refresh(ctx(), w.account(), false));
  EXPECT_EQ(fetches(), 2u);
  *now += 30s;
  EXPECT_FALSE(w.list().Refresh(ctx(), w.account(), true));
  EXPECT_EQ(fetches(), 2u);
  *now += 31s;
  EXPECT_FALSE(w.list().Refresh(ctx(), w.account(), true));
  EXPECT_EQ(fetches(), 3u);
  // A forced attempt also holds back an unforced one.
  *now += 10min;
  EXPECT_FALSE(w.list().Refresh(ctx(), w.account(), false));
  EXPECT_EQ(fetches(), 3u);
}

// Each case gets a fresh world using `w`'s keys, so `w.Envelope` opens there, and only mirror 2
// answers. A body of exactly 1 MiB is accepted and one byte more is not; only status 200 counts,
// even with a valid body.
TEST_F(ServerListTest, BodyCapAndStatus) {
  constexpr std::size_t mib = 1024 * 1024;
  struct Case {
    const char* name;
    FakeReply reply;
    bool installed;
  } cases[] = {
      {"200, exactly 1 MiB", FakeReply::JSON(200, paddedTo(w.Envelope(6), mib)), true},
      {"200, 1 MiB + 1", FakeReply::JSON(200, paddedTo(w.Envelope(6), mib + 1)), false},
      {"203", FakeReply::JSON(203, w.Envelope(6)), false},
      {"304", FakeReply::JSON(304, ""), false},
      {"200, not JSON", FakeReply::Text(200, "<html>", "text/html"), false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::AccountWorld fresh;
    fresh.listOptions.publicKey = w.maker.PublicKey();
    fresh.listOptions.listKey = w.maker.Key();
    fresh.service.Answer("GET", "/mirror/2/servers.json", c.reply);
    EXPECT_EQ(fresh.list().Refresh(ctx(), fresh.account(), false), c.installed);
    EXPECT_EQ(fresh.list().Current()->Version, c.installed ? 6 : 0);
  }
  // A connection dropped mid-body contributes nothing and leaves the stored copy alone.
  FakeReply dropped = FakeReply::JSON(200, w.Envelope(6));
  // The connection is cut 20 bytes into the body.
  dropped.dropAfter = 20;
  w.service.Answer("GET", mirror(3), dropped);
  ASSERT_TRUE(writeFileAtomic(file(), "previous").ok());
  EXPECT_FALSE(w.list().Refresh(ctx(), w.account(), false));
  EXPECT_EQ(slurp(file()), "previous");
}

// The second listed endpoint uses a certificate of another key under the world's pin, so the pin
// check fails before any request reaches it. Mirror 2 is both built-in and listed and is asked
// once for each.
TEST_F(ServerListTest, SourcesAndTheirHeaders) {
  testing::FakeService wrongKey(testing::SelfSigned(testing::NewKey()));
  testing::ListPayload p;
  p.version = 3;
  p.api = {w.Endpoint(), {wrongKey.URL(), w.identity.Pin()}};
  p.mirrors = {w.service.URL("localhost") + mirror(2), w.service.URL("localhost") + "/listed/servers.json"};
  auto opened = OpenServerList(w.Envelope(p), w.maker.PublicKey(), w.maker.Key());
  ASSERT_TRUE(opened.has_value());
  w.list().set(*opened);
  w.service.Answer("GET", "/api/vpn/servers", FakeReply::JSON(200, w.Envelope(8)));

  EXPECT_TRUE(w.list().Refresh(ctx(), w.account(), false));
  EXPECT_EQ(w.list().Current()->Version, 8);
  EXPECT_EQ(wrongKey.Requests().size(), 0u);
  EXPECT_EQ(w.service.Count("/api/servers"), 1u);
  EXPECT_EQ(w.service.Count(mirror(2)), 2u);  // built in and listed: asked twice
  EXPECT_EQ(w.service.Count("/listed/servers.json"), 1u);
  for (int n : {1, 3, 4, 5}) EXPECT_EQ(w.service.Count(mirror(n)), 1u) << n;

  for (const auto& r : w.service.Requests()) {
    SCOPED_TRACE(r.path);
    EXPECT_EQ(r.method, "GET");
    // The account endpoint sends an Accept header and the client's user agent and no token; the
    // web API sends the bearer token and no-cache; mirrors send none of these.
    if (r.path == "/api/servers") {
      EXPECT_EQ(r.Header("accept"), "application/json");
      EXPECT_EQ(r.Header("user-agent"), "CalvimereVPN/test (OS; Box)");
      EXPECT_EQ(r.Header("authorization"), std::nullopt);
    } else if (r.path == "/api/vpn/servers") {
      EXPECT_EQ(r.Header("authorization"), "Bearer " + w.listOptions.webAPIToken);
      EXPECT_EQ(r.Header("cache-control"), "no-cache");
      EXPECT_EQ(r.Header("user-agent"), std::nullopt);
    } else {
      EXPECT_EQ(r.Header("authorization"), std::nullopt);
      EXPECT_EQ(r.Header("user-agent"), std::nullopt);
      EXPECT_EQ(r.Header("cache-control"), std::nullopt);
    }
  }
}

TEST_F(ServerListTest, MirrorsAndTheWebAPITakeTheEnvironmentsProxyEndpointsNever) {
  w.InstallList(2);
  refusingProxy proxy;
  // Only the HTTPS proxy variables are set; all_proxy and no_proxy are cleared so they cannot add
  // or exempt anything.
  testing::ScopedEnv env({{"https_proxy", proxy.URL()}, {"HTTPS_PROXY", proxy.URL()}, {"all_proxy", std::nullopt},
                 {"ALL_PROXY", std::nullopt}, {"no_proxy", std::nullopt}, {"NO_PROXY", std::nullopt}});
  EXPECT_FALSE(w.list().Refresh(ctx(), w.account(), false));
  // Five mirrors and the web API asked the proxy for a tunnel to the service, which it refused.
  const std::string tunnel = "CONNECT localhost:" + std::to_string(w.service.Port()) + " HTTP/1.1";
  // Six refused tunnel requests mean that none of the five mirror requests or the web API request
  // reached the service.
  EXPECT_THAT(proxy.Lines(), ::testing::ElementsAreArray(std::vector<std::string>(6, tunnel)));
  for (int n = 1; n <= 5; n++) EXPECT_EQ(w.service.Count(mirror(n)), 0u) << n;
  EXPECT_EQ(w.service.Count("/api/vpn/servers"), 0u);
  // The pinned account endpoint went straight to the service.
  EXPECT_EQ(w.service.Count("/api/servers"), 1u);
}

// The relative Location is resolved against the mirror's URL, and version 2 from the new path is
// installed.
TEST_F(ServerListTest, MirrorRedirectsAreFollowed) {
  FakeReply moved = FakeReply::JSON(302, "");
  moved.headers = {{"Location", "/elsewhere/servers.json"}};
  w.service.Answer("GET", mirror(4), moved);
  w.service.Answer("GET", "/elsewhere/servers.json", FakeReply::JSON(200, w.Envelope(2)));
  EXPECT_TRUE(w.list().Refresh(ctx(), w.account(), false));
  EXPECT_EQ(w.list().Current()->Version, 2);
}

TEST_F(ServerListTest, SlowSourcesAreBoundedByTheRefreshLimit) {
  // The request limit is out of the way: only the refresh limit ends the slow mirror and the stalled endpoint,
  // which has no limit of its own.
  w.listOptions.refreshLimit = 1500ms;
  w.listOptions.fetchLimit = 60s;
  // The stalled peer takes one connection, reads the request and never answers.
  testing::TLSPeer stalled(w.identity, testing::TLSPeer::Mode::StallAfterRequest);
  ServerListData cur = *w.list().Current();
  cur.API = {{stalled.URL(), w.identity.Pin()}};
  w.list().set(cur);
  FakeReply slow = FakeReply::JSON(200, w.Envelope(9));
  slow.delay = 20s;
  w.service.Answer("GET", mirror(1), slow);
  w.service.Answer("GET", mirror(2), FakeReply::JSON(200, w.Envelope(4)));
  auto start = std::chrono::steady_clock::now();
  // The 40-second context is far above the 1.5-second refresh limit, so the early return shows
  // that limit at work. Version 4 from mirror 2 is installed while the slow version 9 is cut off.
  EXPECT_TRUE(w.list().Refresh(base::Context::Background().WithTimeout(40s), w.account(), false));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(w.list().Current()->Version, 4);
  EXPECT_EQ(stalled.Connections(), 1);
}

TEST_F(ServerListTest, SlowMirrorsAreBoundedByTheRequestLimit) {
  // Only the 1-second request limit can end the slow mirror and web API here; the quick mirror 2
  // still gives version 4.
  w.listOptions.refreshLimit = 60s;  // out of the way
  w.listOptions.fetchLimit = 1s;
  FakeReply slow = FakeReply::JSON(200, w.Envelope(9));
  slow.delay = 20s;
  w.service.Answer("GET", mirror(1), slow);
  w.service.Answer("GET", "/api/vpn/servers", slow);
  w.service.Answer("GET", mirror(2), FakeReply::JSON(200, w.Envelope(4)));
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(w.list().Refresh(base::Context::Background().WithTimeout(40s), w.account(), false));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(w.list().Current()->Version, 4);
}

TEST_F(ServerListTest, AFailedWriteStillInstallsTheList) {
  ASSERT_TRUE(writeFileAtomic(w.dataDir + "/plain-file", "x").ok());
  w.listOptions = w.ListOptions();
  // The data folder lies under a regular file, so storing the copy fails; the list is still
  // installed and the callback still runs.
  auto list = newServerList(w.dataDir + "/plain-file/data", w.listOptions);
  accountClient account(*list, "UA", w.clientOptions);
  w.service.Answer("GET", mirror(1), FakeReply::JSON(200, w.Envelope(5)));
  bool called = false;
  list->setOnChange([&] { called = true; });
  EXPECT_TRUE(list->Refresh(ctx(), account, false));
  EXPECT_TRUE(called);
  EXPECT_EQ(list->Current()->Version, 5);
}

// Each case runs in a child limited to `threads` threads; status 2 means the return value
// disagrees with the version in force. Waiting for the service to go idle first keeps a previous
// child's connections from counting.
TEST_F(ServerListTest, SourcesWithoutAThreadContributeNothing) {
  if (!testing::ThreadLimitAvailable()) GTEST_SKIP() << "needs root to limit threads";
  w.InstallList(3);
  for (int n = 1; n <= 5; ++n) w.service.Answer("GET", mirror(n), FakeReply::JSON(200, w.Envelope(9)));
  w.service.Answer("GET", "/api/vpn/servers", FakeReply::JSON(200, w.Envelope(9)));
  struct Case {
    int threads;
    int want;  // 0: installed, 1: nothing new, -1: either
  };
  // Seven sources; with none to spare nothing is fetched, with a few some sources are and the rest are left out.
  for (const Case& c : {Case{0, 1}, Case{2, -1}, Case{5, -1}}) {
    ASSERT_TRUE(w.service.WaitUntilIdle()) << "the last child's connections are still being served";
    const int status = testing::WithThreadLimit(c.threads, [&] {
      const bool installed = w.list().Refresh(ctx(), w.account(), false);
      if (installed != (w.list().Current()->Version == 9)) return 2;
      return installed ? 0 : 1;
    });
    if (c.want < 0) {
      EXPECT_TRUE(status == 0 || status == 1) << c.threads << " threads: status " << status;
    } else {
      EXPECT_EQ(status, c.want) << c.threads << " threads";
    }
  }
  EXPECT_EQ(w.list().Current()->Version, 3) << "the children's lists are their own";
}

// The writer installs 200 one-link lists with no account endpoints while three readers check that
// the list, its locations and the account client's endpoints never show another size. The last
// list's link name becomes its location's name.
TEST(ServerListConcurrencyTest, ReadersSeeListAndLocationsTogether) {
  testing::AccountWorld w;
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 1; i <= 200; i++) {
      ServerListData d;
      d.Version = i;
      d.Links = {testing::VLESSLink("192.0.2.1", "L" + std::to_string(i))};
      w.list().set(d);
    }
    stop = true;
  });
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; r++) {
    readers.emplace_back([&] {
      while (!stop) {
        auto eps = w.account().endpoints();
        ServerListData cur = *w.list().Current();
        auto servers = w.list().Servers();
        ASSERT_EQ(servers->size(), 1u);
        ASSERT_EQ(cur.Links.size(), 1u);
        EXPECT_TRUE(eps.empty());
      }
    });
  }
  writer.join();
  for (auto& t : readers) t.join();
  EXPECT_EQ(w.list().Current()->Version, 200);
  EXPECT_EQ(w.list().Servers()->at(0).Name, "L200");
}

TEST(ServerListConcurrencyTest, TheChangeCallbackRunsWhileTheRefreshLockIsHeld) {
  testing::AccountWorld w;
  w.service.Answer("GET", "/mirror/1/servers.json", FakeReply::JSON(200, w.Envelope(3)));
  std::thread other;
  std::mutex mu;
  std::condition_variable cv;
  bool otherEnded = false;
  bool endedDuringCallback = true;
  // The callback may not call Refresh itself, so it starts one on another thread and waits up to
  // 500 ms for it to end. The other refresh must stay blocked on the refresh lock, and once it
  // gets the lock, being forced and within a minute of this attempt, it fetches nothing.
  w.list().setOnChange([&] {
    other = std::thread([&] {
      (void)w.list().Refresh(base::Context::Background(), w.account(), true);
      std::lock_guard<std::mutex> lock(mu);
      otherEnded = true;
      cv.notify_all();
    });
    // A refresh started now must wait for the lock until this callback has returned.
    std::unique_lock<std::mutex> lock(mu);
    endedDuringCallback = cv.wait_for(lock, 500ms, [&] { return otherEnded; });
  });
  EXPECT_TRUE(w.list().Refresh(base::Context::Background(), w.account(), false));
  other.join();
  EXPECT_FALSE(endedDuringCallback);
  EXPECT_TRUE(otherEnded);
  EXPECT_EQ(w.service.Count("/mirror/1/servers.json"), 1u);  // the waiting refresh found the attempt just made
}

// Four forced refreshes start together. The 200 ms reply keeps the first one running while the
// others wait; each of them then finds an attempt under a minute old, fetches nothing and returns
// false.
TEST(ServerListConcurrencyTest, OneRefreshAtATime) {
  testing::AccountWorld w;
  FakeReply slow = FakeReply::JSON(200, w.Envelope(3));
  slow.delay = 200ms;
  w.service.Answer("GET", "/mirror/1/servers.json", slow);
  std::atomic<int> installed{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; i++) {
    ts.emplace_back([&] {
      if (w.list().Refresh(base::Context::Background(), w.account(), true)) installed++;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(installed.load(), 1);
  EXPECT_EQ(w.service.Count("/mirror/1/servers.json"), 1u);
}

}  // namespace
}  // namespace calvimere::core
