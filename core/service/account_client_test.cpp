/*
 * Tests accountClient in four areas: endpoint order and de-duplication from a server list, one
 * shared HTTP client per pin (also across threads), the headers doAt sends, and open's rules for
 * moving on, stopping and remembering the endpoint that answered. EndpointsTest builds its list
 * from a path that holds no file and expects the built-in list. AccountClientTest runs against a
 * fake account service (AccountWorld) plus TLS peers that present other keys, drop the connection
 * after a request, or stall the handshake.
 */
#include "core/service/account_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "core/links/servers.h"
#include "core/service/serverlist_holder.h"
#include "testing/account_world.h"
#include "testing/tls_peer.h"

namespace calvimere::core {
namespace {

using namespace std::chrono_literals;
using testing::FakeReply;

// A background context that ends after d.
base::Context within(std::chrono::milliseconds d) { return base::Context::Background().WithTimeout(d); }

// A version 1 server list with the given API entries and share links; locations come from the
// links' names.
ServerListData listOf(std::vector<APIServer> api, std::vector<std::string> links) {
  ServerListData d;
  d.Version = 1;
  d.API = std::move(api);
  d.Links = std::move(links);
  return d;
}

class EndpointsTest : public ::testing::Test {
 protected:
  std::unique_ptr<serverList> list = newServerList("/nonexistent/calvimere-test");
  accountClient account{*list, "UA"};
};

TEST_F(EndpointsTest, BuiltInListYieldsTheHysteria2Endpoint) {
  auto eps = account.endpoints();
  ASSERT_EQ(eps.size(), 1u);
  const auto& tokyo = list->Servers()->at(0);
  // The expected endpoint is built from the second entry of the first location, the one
  // endpoints() picks.
  EXPECT_EQ(eps[0].baseURL, endpointFor(tokyo.Entries[1]));
  EXPECT_EQ(eps[0].pin, tokyo.Entries[1].PinSHA256);
  EXPECT_THAT(eps[0].baseURL, ::testing::StartsWith("https://192.0.2.10:8443/"));
}

TEST_F(EndpointsTest, Order) {
  // Each pin is 44 characters, the length of a base64 SHA-256 digest: 43 characters plus one "=".
  std::string pinA = std::string(43, 'A') + "=";
  std::string pinB = std::string(43, 'B') + "=";
  std::string pinC = std::string(43, 'C') + "=";
  // No API entries and no pinned Hysteria 2 entry: nothing to try.
  list->set(listOf({}, {testing::VLESSLink("192.0.2.1", "Tokyo")}));
  EXPECT_TRUE(account.endpoints().empty());

  list->set(listOf({{"https://a.example", "pa"}, {"https://b.example", "pb"}, {"https://a.example", "other"}},
                   {
                       testing::VLESSLink("192.0.2.1", "Tokyo"),
                       testing::Hysteria2Link("192.0.2.1", pinA, "Tokyo UDP"),
                       testing::Hysteria2Link("192.0.2.2", pinB, "Tokyo UDP"),  // not the first of its location
                       testing::Hysteria2Link("2001:db8::1", pinB, "Osaka"),
                       testing::Hysteria2Link("192.0.2.1", pinA, "Nagoya"),  // same address as Tokyo's
                       testing::Hysteria2Link("192.0.2.3", pinC, "Kobe"),
                   }));
  std::vector<endpoint> want = {
      {"https://a.example", "pa"},
      {"https://b.example", "pb"},
      {"https://192.0.2.1:8443" + DerivedAPIPath(pinA), pinA},
      {"https://[2001:db8::1]:8443" + DerivedAPIPath(pinB), pinB},
      {"https://192.0.2.3:8443" + DerivedAPIPath(pinC), pinC},
  };
  EXPECT_EQ(account.endpoints(), want);
}

// The first two calls differ only in baseURL and get the same client; a different pin, or the
// empty pin, gets a separate one.
TEST_F(EndpointsTest, SamePinSharesOneClient) {
  auto a = account.client("https://a.example", "p1");
  EXPECT_EQ(account.client("https://b.example", "p1"), a);
  EXPECT_NE(account.client("https://a.example", "p2"), a);
  auto unpinned = account.client("https://a.example", "");
  EXPECT_NE(unpinned, a);
  EXPECT_EQ(account.client("https://c.example", ""), unpinned);
  EXPECT_TRUE(unpinned->options().pin.empty());
  EXPECT_EQ(a->options().pin, "p1");
}

// Eight threads: even indexes ask for pin "p", odd ones for "q". Each thread also calls
// endpoints(), so mu_ and the list holder's lock are taken from many threads at once.
TEST(AccountClientConcurrencyTest, OnePinOneClientFromManyTasks) {
  auto list = newServerList("/nonexistent/calvimere-test");
  accountClient account(*list, "UA");
  std::vector<std::shared_ptr<HTTPClient>> got(8);
  std::vector<std::thread> ts;
  for (std::size_t i = 0; i < got.size(); i++) {
    ts.emplace_back([&, i] {
      got[i] = account.client("https://a.example", i % 2 == 0 ? "p" : "q");
      (void)account.endpoints();
    });
  }
  for (auto& t : ts) t.join();
  // Every even result must equal got[0] and every odd one got[1], so each pin produced exactly one
  // client no matter which thread got there first.
  for (std::size_t i = 2; i < got.size(); i++) EXPECT_EQ(got[i], got[i % 2]);
  EXPECT_NE(got[0], got[1]);
}

class AccountClientTest : public ::testing::Test {
 protected:
  testing::AccountWorld w;
};

TEST_F(AccountClientTest, DoAtSendsTheStandardHeaders) {
  w.service.Answer("POST", "/api/login", FakeReply::JSON(200, "{}"));
  w.service.Answer("GET", "/api/me", FakeReply::JSON(200, "{}"));
  auto ep = w.Endpoint();
  auto a = w.account().doAt(within(5s), ep.URL, ep.Pin, "POST", "/api/login", "", std::string("{\"a\":1}"));
  ASSERT_TRUE(a.ok()) << a.error().text();
  // The token carries a CR LF. The checks below expect the line break to be gone from the
  // Authorization value and no separate X-Injected header to arrive.
  auto b = w.account().doAt(within(5s), ep.URL, ep.Pin, "GET", "/api/me", "tok\r\nX-Injected: 1", std::nullopt);
  ASSERT_TRUE(b.ok()) << b.error().text();
  // doAt leaves the preferred endpoint alone.
  EXPECT_EQ(w.account().preferred(), "");

  auto reqs = w.service.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].Header("accept"), "application/json");
  EXPECT_EQ(reqs[0].Header("user-agent"), "CalvimereVPN/test (OS; Box)");
  EXPECT_EQ(reqs[0].Header("content-type"), "application/json");
  EXPECT_EQ(reqs[0].Header("authorization"), std::nullopt);
  EXPECT_EQ(reqs[0].body, "{\"a\":1}");
  EXPECT_EQ(reqs[1].Header("content-type"), std::nullopt);
  EXPECT_EQ(reqs[1].Header("authorization"), "Bearer tokX-Injected: 1");
  EXPECT_EQ(reqs[1].Header("x-injected"), std::nullopt);
}

TEST_F(AccountClientTest, OpenMovesPastRefusedKeysAndRemembersTheAnswer) {
  // Two services with fresh self-signed keys. The endpoints below give them the real service's
  // pin, so their handshakes fail as connection failures, which open moves past.
  testing::FakeService wrongKey(testing::SelfSigned(testing::NewKey()));
  testing::FakeService otherKey(testing::SelfSigned(testing::NewKey()));
  testing::TLSPeer dropping(w.identity, testing::TLSPeer::Mode::DropAfterRequest);
  // A 503 with a JSON body: open still counts it as an answer and stops there.
  w.service.Answer("GET", "/api/me", FakeReply::JSON(503, "{}"));
  // The first two endpoints present other keys, the third is the service; the fourth is never needed.
  const APIServer wrong{wrongKey.URL(), w.identity.Pin()}, other{otherKey.URL(), w.identity.Pin()},
      drop{dropping.URL(), w.identity.Pin()};
  w.list().set(listOf({wrong, other, w.Endpoint(), drop}, {testing::VLESSLink("192.0.2.1", "Tokyo")}));
  auto r = w.account().open(within(5s), "GET", "/api/me", "", std::nullopt);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->status, 503);  // any status is an answer
  EXPECT_EQ(w.account().preferred(), w.service.URL());
  // The endpoint that answered goes first; the others keep their order.
  std::vector<endpoint> want = {{w.Endpoint().URL, w.Endpoint().Pin}, {wrong.URL, wrong.Pin},
                                {other.URL, other.Pin}, {drop.URL, drop.Pin}};
  EXPECT_EQ(w.account().endpoints(), want);
  // wrongKey never saw the request, because the key check failed before anything was sent.
  EXPECT_EQ(wrongKey.Count("/api/me"), 0u);

  // An endpoint that connected and then failed ends the attempt: the next one is not tried.
  // (The service is preferred now; a list without it keeps the plain order.)
  w.list().set(listOf({{dropping.URL(), w.identity.Pin()}, {wrongKey.URL(), w.identity.Pin()}},
                      {testing::VLESSLink("192.0.2.1", "T")}));
  auto d = w.account().open(within(5s), "GET", "/api/me", "", std::nullopt);
  ASSERT_FALSE(d.ok());
  EXPECT_FALSE(d.error().Has(dialFailed));
  EXPECT_EQ(dropping.Connections(), 1);
  EXPECT_EQ(wrongKey.Requests().size(), 0u);

  // Every endpoint refused: the last refusal comes back, still marked.
  w.list().set(listOf({{wrongKey.URL(), w.identity.Pin()}}, {testing::VLESSLink("192.0.2.1", "T")}));
  auto e = w.account().open(within(5s), "GET", "/api/me", "", std::nullopt);
  ASSERT_FALSE(e.ok());
  EXPECT_TRUE(e.error().Has(dialFailed));
  EXPECT_EQ(e.error().text(), "not the Calvimere server");

  // A connection failure that used up the caller's time ends the attempt too: it is the answer.
  testing::TLSPeer stalled(w.identity, testing::TLSPeer::Mode::StallHandshake);
  w.list().set(listOf({{stalled.URL(), w.identity.Pin()}, {w.service.URL("localhost"), w.identity.Pin()}},
                      {testing::VLESSLink("192.0.2.1", "T")}));
  w.service.ClearRequests();
  auto late = w.account().open(within(500ms), "GET", "/api/me", "", std::nullopt);
  ASSERT_FALSE(late.ok());
  EXPECT_TRUE(late.error().Has(dialFailed)) << late.error().text();
  EXPECT_EQ(w.service.Count("/api/me"), 0u);

  // No endpoint at all.
  w.list().set(listOf({}, {testing::VLESSLink("192.0.2.1", "T")}));
  // An empty endpoint list gives the errCouldNotReach that open starts from.
  auto n = w.account().open(within(5s), "GET", "/api/me", "", std::nullopt);
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(n.error().Is(errCouldNotReach));
}

TEST_F(AccountClientTest, UnpinnedEndpointsAreVerifiedByName) {
  w.service.Answer("GET", "/api/me", FakeReply::JSON(200, "{}"));
  // The certificate names 127.0.0.1 too, but an address gives no name to verify: only the named endpoint connects.
  w.list().set(
      listOf({{w.service.URL(), ""}, {w.service.URL("localhost"), ""}}, {testing::VLESSLink("192.0.2.1", "T")}));
  auto r = w.account().open(within(5s), "GET", "/api/me", "", std::nullopt);
  ASSERT_TRUE(r.ok()) << r.error().text();
  // The address endpoint failed with a connection error, so open moved on; the localhost endpoint
  // answered and is now preferred, and the service saw exactly one request.
  EXPECT_EQ(w.account().preferred(), w.service.URL("localhost"));
  EXPECT_EQ(w.service.Count("/api/me"), 1u);
}

}  // namespace
}  // namespace calvimere::core
