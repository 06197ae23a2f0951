/*
 * Tests the HTTP client against in-process fake HTTPS services and raw TLS peers. The tests cover
 * pin matching, chain and name checks, which failures carry dialFailed, the headers sent, streamed
 * and capped bodies, context limits, the idle pool's size and expiry, and refused allocations. A
 * fixture makes one key, one authority and its PEM file per suite. Each test builds identities
 * from these and constructs its own client.
 */
#include "core/http/http_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <curl/curl.h>

#include "base/encoding.h"
#include "core/http/pin.h"
#include "core/testsupport/syscall_fault_test.h"
#include "testing/alloc_fault.h"
#include "testing/certs.h"
#include "testing/fake_service.h"
#include "testing/tls_peer.h"

namespace calvimere::core {
namespace {

using namespace std::chrono_literals;
using testing::FakeReply;
using testing::FakeService;
using ::testing::HasSubstr;

// Every exchange runs under a deadline, so a hung server fails the test instead of blocking it.
base::Context within(std::chrono::milliseconds d) { return base::Context::Background().WithTimeout(d); }

// Builds a GET with no headers and no body, the request defaults.
HTTPRequest get(std::string url) {
  HTTPRequest r;
  r.url = std::move(url);
  return r;
}

// The certificate names only x.example and no address, so any name check against the test
// service's URL would fail.
testing::CertSpec otherNamesSpec() {
  testing::CertSpec s;
  s.commonName = "x";
  s.dnsNames = {"x.example"};
  s.ipAddresses = {};
  return s;
}

// The pin of another key whose SHA-256 differs from `pin`'s only in the last byte.
std::string lastByteFlipped(const std::string& pin) {
  // The pin is the base64 of a digest. Flipping bit 0 of the last byte keeps the length, so only a
  // byte-by-byte comparison can tell the two apart.
  std::string digest = *base::DecodeBase64(pin);
  digest.back() = static_cast<char>(digest.back() ^ 0x01);
  return base::EncodeBase64(digest);
}

std::string readAll(HTTPResponse& r) {
  // A 64 MiB cap is larger than any body read through this helper, so the read ends at the body's
  // end or at an error. got.error is dereferenced only inside the failure message, which is
  // evaluated only when it holds a value.
  BodyRead got = ReadUpTo(*r.body, 64 << 20);
  EXPECT_FALSE(got.error.has_value()) << got.error->text();
  return got.data;
}

// MatchesPin takes the certificate key and a pin text. White space around the pin is tolerated,
// while a wrong digest, a wrong length, a bad alphabet or missing padding never matches.
TEST(MatchesPinTest, Cases) {
  testing::Identity id = testing::SelfSigned(testing::NewKey());
  std::string pin = id.Pin();
  std::string other = testing::SelfSigned(testing::NewKey()).Pin();
  struct Case {
    std::string pin;
    bool want;
  } cases[] = {
      {pin, true},
      {" \t" + pin + "\r\n", true},        // white space around the pin
      {other, false},                      // another key
      {lastByteFlipped(pin), false},       // every byte counts
      {pin.substr(0, 43), false},          // padding missing: not valid base64
      {"", false},
      {"AAAA", false},                     // valid base64, 3 bytes
      {pin.substr(0, 40) + "!!!=", false}, // outside the alphabet
  };
  for (const auto& c : cases) EXPECT_EQ(MatchesPin(id.SPKI(), c.pin), c.want) << c.pin;
}

class HTTPClientTest : public ::testing::Test {
 protected:
  // Made once per suite: cases that need the right key share key_. The authority's certificate
  // goes to a temp file whose name includes the process id.
  static void SetUpTestSuite() {
    key_ = new testing::Key(testing::NewKey());
    ca_ = new testing::Authority();
    caFile_ = new std::string(::testing::TempDir() + "/http-client-ca-" + std::to_string(::getpid()) + ".pem");
    ca_->WritePEM(*caFile_);
  }
  // The file is removed while caFile_ still holds its name, then the objects are freed.
  static void TearDownTestSuite() {
    std::remove(caFile_->c_str());
    delete caFile_;
    delete ca_;
    delete key_;
  }

  // Short connect and handshake limits keep the failing cases fast. requireServerName is set on
  // purpose: with a pin, address hosts such as the fake service's URL are still accepted.
  static HTTPClientOptions pinned(std::string pin) {
    HTTPClientOptions o;
    o.pin = std::move(pin);
    o.connectTimeout = 2s;
    o.handshakeTimeout = 2s;
    o.requireServerName = true;
    return o;
  }

  static testing::Key* key_;
  static testing::Authority* ca_;
  static std::string* caFile_;
};

testing::Key* HTTPClientTest::key_ = nullptr;
testing::Authority* HTTPClientTest::ca_ = nullptr;
std::string* HTTPClientTest::caFile_ = nullptr;

TEST_F(HTTPClientTest, PinnedClientJudgesOnlyTheKey) {
  testing::Identity right = testing::SelfSigned(*key_);
  struct Case {
    const char* name;
    testing::Identity served;
    bool accepted;
    // An empty pin in a case means the right key's pin is used.
    std::string pin = {};  // empty: the right key's pin
  } cases[] = {
      {"self-signed, right key", right, true},
      {"expired, right key", testing::SelfSigned(*key_, testing::ExpiredSpec()), true},
      {"other names, right key", testing::SelfSigned(*key_, otherNamesSpec()),
       true},
      {"issued by a CA, other key", ca_->Issue(testing::NewKey()), false},
      {"self-signed, other key", testing::SelfSigned(testing::NewKey()), false},
      {"right key, pin off in its last byte", right, false, lastByteFlipped(right.Pin())},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService svc(c.served);
    HTTPClient client(pinned(c.pin.empty() ? right.Pin() : c.pin));  // goes before the service, so its connections do not hold it up
    svc.Answer("GET", "/hello", FakeReply::JSON(200, R"({"ok":true})"));
    auto r = client.Do(within(5s), get(svc.URL() + "/hello"));
    if (c.accepted) {
      ASSERT_TRUE(r.ok()) << r.error().text();
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(readAll(*r), R"({"ok":true})");
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_TRUE(r.error().Has(dialFailed));
      // A refused key gives this fixed text. The service counts no request, so nothing was sent
      // before the key was judged.
      EXPECT_EQ(r.error().text(), "not the Calvimere server");
      EXPECT_EQ(svc.Count("/hello"), 0u);
    }
  }
}

TEST_F(HTTPClientTest, UnpinnedClientVerifiesChainAndName) {
  FakeService svc(ca_->Issue(testing::NewKey()));
  svc.Answer("GET", "/x", FakeReply::JSON(200, "{}"));
  HTTPClientOptions o;
  o.caFile = *caFile_;
  o.requireServerName = true;
  HTTPClient client(o);

  // URL("localhost") gives a name that the CA-issued certificate can be checked against.
  auto ok = client.Do(within(5s), get(svc.URL("localhost") + "/x"));
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  EXPECT_EQ(ok->status, 200);

  // An IP-address host has no name to verify against.
  auto ip = client.Do(within(5s), get(svc.URL() + "/x"));
  ASSERT_FALSE(ip.ok());
  EXPECT_TRUE(ip.error().Has(dialFailed));

  // A self-signed server is not trusted, whatever its key.
  FakeService self(testing::SelfSigned(testing::NewKey()));
  // The self-signed server is also reached by name, so this refusal comes from the chain and not
  // from the address rule.
  auto bad = client.Do(within(5s), get(self.URL("localhost") + "/x"));
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().Has(dialFailed)) << bad.error().text();
}

TEST_F(HTTPClientTest, FailuresAfterConnectingAreNotDialFailures) {
  testing::Identity id = testing::SelfSigned(*key_);
  HTTPClientOptions o = pinned(id.Pin());
  // A 500 ms handshake limit under a 1 s context makes the stalled handshake end by that limit,
  // which is a dial failure. The other modes fail only after the handshake has finished.
  o.handshakeTimeout = 500ms;
  HTTPClient client(o);
  using Mode = testing::TLSPeer::Mode;
  struct Case {
    const char* name;
    Mode mode;
    bool dial;
  } cases[] = {
      {"handshake never ends", Mode::StallHandshake, true},
      {"dropped after the request", Mode::DropAfterRequest, false},
      {"answer is not HTTP", Mode::NotHTTP, false},
      {"no answer before the deadline", Mode::StallAfterRequest, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TLSPeer peer(id, c.mode);
    auto start = std::chrono::steady_clock::now();
    auto r = client.Do(within(1s), get(peer.URL() + "/api/me"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Has(dialFailed), c.dial) << r.error().text();
    // The 4 s bound shows that each failure was ended by a limit, not by a hang.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  }

  // Nobody listening.
  int port;
  {
    // The peer closes at the end of this block, leaving a port with nothing listening on it.
    testing::TLSPeer gone(id, Mode::DropAfterRequest);
    port = gone.Port();
  }
  auto refused = client.Do(within(3s), get("https://127.0.0.1:" + std::to_string(port) + "/"));
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().Has(dialFailed));
}

TEST_F(HTTPClientTest, HandshakeLimitEndsAStalledHandshake) {
  testing::Identity id = testing::SelfSigned(*key_);
  testing::TLSPeer peer(id, testing::TLSPeer::Mode::StallHandshake);
  HTTPClientOptions o = pinned(id.Pin());
  // A 300 ms handshake limit under a 10 s context: the error must carry the handshake limit's own
  // text, not the deadline's.
  o.handshakeTimeout = 300ms;
  HTTPClient client(o);
  auto start = std::chrono::steady_clock::now();
  auto r = client.Do(within(10s), get(peer.URL() + "/"));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Has(dialFailed));
  EXPECT_EQ(r.error().text(), "TLS handshake timeout");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(HTTPClientTest, BadAddressIsNotADialFailure) {
  // The pin "x" matches no key. Each of these URLs must still fail without the dialFailed mark.
  HTTPClient client(pinned("x"));
  for (const char* url : {"", "not a url", "https://[::1/", "http://127.0.0.1:1/"}) {
    auto r = client.Do(within(2s), get(url));
    ASSERT_FALSE(r.ok()) << url;
    EXPECT_FALSE(r.error().Has(dialFailed)) << url << ": " << r.error().text();
  }
}

TEST_F(HTTPClientTest, SendsOnlyTheGivenHeaders) {
  testing::Identity id = testing::SelfSigned(*key_);
  FakeService svc(id);
  svc.Answer("POST", "/p", FakeReply::JSON(200, "{}"));
  svc.Answer("GET", "/g", FakeReply::JSON(200, "{}"));
  svc.Answer("DELETE", "/d", FakeReply::JSON(204, ""));
  HTTPClient client(pinned(id.Pin()));

  HTTPRequest post = get(svc.URL() + "/p");
  post.method = "POST";
  post.headers = {{"Accept", "application/json"}, {"Content-Type", "application/json"}};
  const std::string big(2 << 20, 'b');  // past the size at which the library would ask for "100 Continue"
  post.body = big;
  auto p = client.Do(within(5s), post);
  ASSERT_TRUE(p.ok()) << p.error().text();
  auto g = client.Do(within(5s), get(svc.URL() + "/g"));
  ASSERT_TRUE(g.ok()) << g.error().text();
  HTTPRequest del = get(svc.URL() + "/d");
  del.method = "DELETE";
  auto d = client.Do(within(5s), del);
  ASSERT_TRUE(d.ok()) << d.error().text();
  EXPECT_EQ(d->status, 204);

  auto reqs = svc.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].body, big);
  EXPECT_EQ(reqs[0].Header("accept"), "application/json");
  EXPECT_EQ(reqs[0].Header("content-type"), "application/json");
  // No Expect header arrives even for the 2 MiB body.
  EXPECT_EQ(reqs[0].Header("expect"), std::nullopt);
  // The GET and the DELETE set no headers, and the service sees none added, User-Agent included. A
  // Content-Length, if one is sent, must be 0.
  for (const auto& r : {reqs[1], reqs[2]}) {
    EXPECT_EQ(r.Header("accept"), std::nullopt) << r.method;
    EXPECT_EQ(r.Header("content-type"), std::nullopt) << r.method;
    EXPECT_EQ(r.Header("content-length").value_or("0"), "0") << r.method;
    EXPECT_EQ(r.Header("user-agent"), std::nullopt) << r.method;
    EXPECT_EQ(r.body, "");
  }
  EXPECT_EQ(reqs[2].method, "DELETE");
}

TEST_F(HTTPClientTest, StreamsLargeBodiesAndCapsReads) {
  testing::Identity id = testing::SelfSigned(*key_);
  FakeService svc(id);
  // 5 MiB plus 17 bytes is not a multiple of the 64 KiB read buffer, so the final read is a short
  // one.
  constexpr std::size_t big = 5 * 1024 * 1024 + 17;
  svc.Answer("GET", "/big", FakeReply::Generated(big));
  FakeReply cut = FakeReply::Generated(big);
  // The /cut reply serves the same generated stream but stops after 300000 bytes.
  cut.dropAfter = 300000;
  svc.Answer("GET", "/cut", cut);
  HTTPClient client(pinned(id.Pin()));

  auto r = client.Do(within(10s), get(svc.URL() + "/big"));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(readAll(*r), testing::GeneratedBytes(0, big));

  // A capped read stops at the cap and says the body went on.
  auto c = client.Do(within(10s), get(svc.URL() + "/big"));
  ASSERT_TRUE(c.ok());
  // Reading 1 MiB of the 5 MiB body leaves more to come, so the probe byte sets cut.
  BodyRead head = ReadUpTo(*c->body, 1 << 20);
  EXPECT_EQ(head.data, testing::GeneratedBytes(0, 1 << 20));
  EXPECT_TRUE(head.cut);
  EXPECT_FALSE(head.error.has_value());
  c->body->Close();

  // A body cut off by the server ends in an error after what arrived.
  auto d = client.Do(within(10s), get(svc.URL() + "/cut"));
  ASSERT_TRUE(d.ok());
  BodyRead part = ReadUpTo(*d->body, 64 << 20);
  // The error comes after the 300000 bytes that arrived, and it is not marked as a dial failure.
  ASSERT_TRUE(part.error.has_value());
  EXPECT_FALSE(part.error->Has(dialFailed));
  EXPECT_EQ(part.data, testing::GeneratedBytes(0, 300000));
}

// A body that has `ready` bytes and then nothing yet: a read past them is what would wait on a live connection.
class stallingBody : public HTTPBody {
 public:
  explicit stallingBody(std::size_t ready) : ready_(ready) {}
  base::Result<std::size_t> Read(char* buf, std::size_t n) override {
    // After `ready` bytes, every read fails and is counted; this stands for a read that would wait
    // on a live connection.
    if (given_ == ready_) {
      ++waits;
      return base::Error::New("waited for a byte that had not come");
    }
    const std::size_t k = std::min(n, ready_ - given_);
    std::fill_n(buf, k, 'x');
    given_ += k;
    return k;
  }
  void Close() override {}
  int waits = 0;

 private:
  std::size_t ready_;
  std::size_t given_ = 0;
};

// With exactly `ready` bytes and the cap at that size, ReadAtMost must not read again, so waits
// stays 0. ReadUpTo would probe one more byte here and count one wait.
TEST(ReadAtMostTest, StopsAtTheCapWithoutWaiting) {
  stallingBody body(200000);
  BodyRead got = ReadAtMost(body, 200000);
  EXPECT_EQ(got.data.size(), 200000u);
  EXPECT_FALSE(got.error.has_value());
  EXPECT_FALSE(got.cut);
  EXPECT_EQ(body.waits, 0);
}

TEST_F(HTTPClientTest, ContextBoundsTheWholeExchange) {
  testing::Identity id = testing::SelfSigned(*key_);
  FakeService svc(id);
  FakeReply slow = FakeReply::JSON(200, "{}");
  // A 20 s delay against a 300 ms context: the error must be the deadline, reached long before the
  // answer.
  slow.delay = 20s;
  svc.Answer("GET", "/slow", slow);
  svc.Answer("GET", "/big", FakeReply::Generated(50 << 20));
  HTTPClient client(pinned(id.Pin()));

  auto start = std::chrono::steady_clock::now();
  auto r = client.Do(within(300ms), get(svc.URL() + "/slow"));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Has(base::deadlineExceeded)) << r.error().text();
  EXPECT_FALSE(r.error().Has(dialFailed));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  // A cancel from another task ends a body read that is under way.
  base::Context ctx = base::Context::Background().WithCancel();
  auto b = client.Do(ctx, get(svc.URL() + "/big"));
  ASSERT_TRUE(b.ok()) << b.error().text();
  char buf[1024];
  // One read succeeds first, so the cancel lands after the body has started.
  ASSERT_TRUE(b->body->Read(buf, sizeof buf).ok());
  // The canceller is joined before ReadUpTo, so the context is already cancelled when the rest of
  // the body is read, and the read must fail with contextCanceled.
  std::thread canceller([&] { ctx.Cancel(); });
  canceller.join();
  BodyRead rest = ReadUpTo(*b->body, 64 << 20);
  ASSERT_TRUE(rest.error.has_value());
  EXPECT_TRUE(rest.error->Has(base::contextCanceled)) << rest.error->text();
}

TEST_F(HTTPClientTest, KeepsAtMostTwoIdleConnectionsPerHost) {
  testing::Identity id = testing::SelfSigned(*key_);
  FakeService svc(id);
  // Each answer waits until all four requests are in, so four connections exist at once.
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  svc.Handle("GET", "/s", [&](const testing::FakeRequest&) {
    std::unique_lock<std::mutex> lock(mu);
    arrived++;
    cv.notify_all();
    // The predicate re-checks arrived after each wake-up. The 10 s limit lets the handler answer
    // even if fewer than four requests arrive.
    cv.wait_for(lock, 10s, [&] { return arrived >= 4; });
    return FakeReply::JSON(200, "{}");
  });
  HTTPClient client(pinned(id.Pin()));

  std::vector<std::thread> ts;
  for (int i = 0; i < 4; i++) {
    ts.emplace_back([&] {
      auto r = client.Do(within(5s), get(svc.URL() + "/s"));
      ASSERT_TRUE(r.ok()) << r.error().text();
      readAll(*r);
    });
  }
  for (auto& t : ts) t.join();
  // Four connections finished their answers, but maxIdlePerHost defaults to 2, so only two were
  // kept.
  EXPECT_EQ(client.IdleConnections(), 2u);

  // The next request reuses one of them; a body closed half-read gives its connection up.
  svc.Answer("GET", "/big", FakeReply::Generated(8 << 20));
  auto r = client.Do(within(5s), get(svc.URL() + "/big"));
  ASSERT_TRUE(r.ok());
  // The new request took one of the two idle connections, leaving one.
  EXPECT_EQ(client.IdleConnections(), 1u);
  char buf[16];
  ASSERT_TRUE(r->body->Read(buf, sizeof buf).ok());
  r->body->Close();
  // Closing after 16 of 8 MiB were read gives that connection up instead of pooling it, so the
  // count stays 1.
  EXPECT_EQ(client.IdleConnections(), 1u);
}

// Each allocation of a verified fetch refused in turn, libcurl's own among them: the fetch succeeds, fails, or ends
// the program (a refusal in this program's code), and never breaks the heap. The service speaks TLS 1.3 and sends
// two session tickets after the handshake; libcurl 7.88.1 frees a kept session twice when storing the first one
// found no memory.
TEST_F(HTTPClientTest, RefusedAllocationsOfAFetchLeaveTheHeapWhole) {
  if (!testing::AllocationFaultsAvailable()) GTEST_SKIP() << "no allocation can be refused in this build";
  // libcurl takes its allocation functions at its first set-up in the process only.
  ASSERT_EQ(curl_global_init_mem(CURL_GLOBAL_DEFAULT, testing::Malloc, testing::Free, testing::Realloc,
                                 testing::Strdup, testing::Calloc),
            CURLE_OK);
  // If a libcurl allocation does not reach the counting allocator, the init above did not install
  // it. The init is undone and the test skips.
  if (testing::CountAllocations([] { curl_slist_free_all(curl_slist_append(nullptr, "x")); }) == 0) {
    curl_global_cleanup();
    GTEST_SKIP() << "libcurl was set up before this test, without the refusing allocator";
  }
  FakeService svc(ca_->Issue(testing::NewKey()));
  svc.Answer("GET", "/x", FakeReply::JSON(200, R"({"ok":true})"));
  HTTPClientOptions o;
  o.caFile = *caFile_;
  auto fetch = [&] {
    HTTPClient client(o);
    auto r = client.Do(within(5s), get(svc.URL() + "/x"));
    if (!r) return false;
    const BodyRead got = ReadUpTo(*r->body, 1024);
    return !got.error && got.data == R"({"ok":true})";
  };
  // One fetch runs before counting, so allocations made only on first use fall outside n.
  ASSERT_TRUE(fetch());
  const long n = testing::CountAllocations(fetch);
  ASSERT_GT(n, 50);
  ASSERT_TRUE(svc.WaitUntilIdle());
  // A child returns 0 when its fetch succeeded and 1 when it failed. lostAt must stay -1, and
  // failed above 0 shows that at least one refusal made a fetch fail.
  const test::AllocationTries tries = test::eachAllocationInChild(
      n,
      [&](long i) {
        std::signal(SIGABRT, [](int) { ::_exit(1); });  // the allocator's own checks found the heap broken
        return [&]() noexcept {  // a refusal that escapes ends the program, as it may
          testing::FailAllocation fail(i);
          return fetch();
        }() ? 0 : 1;
      },
      [](long) {});
  EXPECT_EQ(tries.lostAt, -1) << "refusing allocation " << tries.lostAt << " of " << n << " broke the heap";
  EXPECT_GT(tries.failed, 0);
  // This pairs with curl_global_init_mem above, so later tests set libcurl up anew.
  curl_global_cleanup();
}

TEST_F(HTTPClientTest, ReusesConnectionsUntilTheyExpire) {
  testing::Identity id = testing::SelfSigned(*key_);
  // The service keeps connections for 10 s, longer than the client's 2 s idle limit, so only the
  // client's limit can end the first connection.
  FakeService svc(id, {.threads = 8, .keepAliveSeconds = 10});
  svc.Answer("GET", "/x", FakeReply::JSON(200, "{}"));
  HTTPClientOptions o = pinned(id.Pin());
  o.idleTimeout = 2s;
  HTTPClient client(o);
  auto r = client.Do(within(5s), get(svc.URL() + "/x"));
  ASSERT_TRUE(r.ok());
  readAll(*r);
  r->body->Close();
  EXPECT_EQ(client.IdleConnections(), 1u);
  // 2.1 s is just past the 2 s idle limit.
  std::this_thread::sleep_for(2100ms);
  auto again = client.Do(within(5s), get(svc.URL() + "/x"));
  ASSERT_TRUE(again.ok()) << again.error().text();
  readAll(*again);
  again->body->Close();
  // The expired connection was dropped and the fresh one was kept, so one connection is idle
  // again.
  EXPECT_EQ(client.IdleConnections(), 1u);
  auto third = client.Do(within(5s), get(svc.URL() + "/x"));
  ASSERT_TRUE(third.ok()) << third.error().text();
  readAll(*third);
  auto reqs = svc.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_NE(reqs[0].remotePort, reqs[1].remotePort);  // the expired connection was not used
  EXPECT_EQ(reqs[1].remotePort, reqs[2].remotePort);  // a fresh one is
}

}  // namespace
}  // namespace calvimere::core
