/*
 * Tests opening server list envelopes: which keys and envelope bytes open, one ServerListKeys
 * shared across threads, and a failed allocation not being kept. Further tests check the payload
 * rules, that the simdjson reader answers exactly as the plain reader, and the cleaned list that
 * results. Envelopes are built with one shared EnvelopeMaker, so every case uses the same signing
 * and sealing keys unless it supplies others.
 */
#include "core/serverlist/serverlist.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <new>
#include <thread>

#include "base/encoding.h"
#include "base/text.h"
#include "core/serverlist/serverlist_plain.h"
#include "testing/alloc_fault.h"
#include "testing/envelope.h"

namespace calvimere::core {
namespace {

using Strings = std::vector<std::string>;
// A link ReadLink accepts, so a payload carrying it is usable.
constexpr const char* goodLink = "hy2://pw@h.example:443?sni=h.example#Tokyo";

// Built once and shared, so every envelope in the file is sealed and signed with the same keys.
const testing::EnvelopeMaker& maker() {
  static const testing::EnvelopeMaker m;
  return m;
}

std::string payload(std::string_view rest = "") {
  std::string p = R"({"version":7,"links":[")" + std::string(goodLink) + "\"]";
  if (!rest.empty()) p += "," + std::string(rest);
  return p + "}";
}

// Uses the string overload, so each call reads the keys afresh.
std::optional<ServerListData> open(std::string_view envelope) {
  return OpenServerList(envelope, maker().PublicKey(), maker().Key());
}

// The DER SubjectPublicKeyInfo of `key` in base64, which is the form OpenServerList takes for its
// public key.
std::string publicKeyOf(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  const int n = i2d_PUBKEY(key, &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
  OPENSSL_free(der);
  return base::EncodeBase64(out);
}

TEST(OpenServerListTest, OpensOnlyWhatTheKeysVouchFor) {
  const auto& m = maker();
  const std::string data = m.Seal(payload());
  const std::string dataB64 = base::EncodeBase64(data);
  const std::string sigB64 = base::EncodeBase64(m.Sign(data));

  // One bit of the sealed bytes changed after signing, so the signature no longer matches.
  std::string flipped = data;
  flipped[20] = static_cast<char>(flipped[20] ^ 1);
  const std::string otherKey(32, 'k');
  const std::string sealedElsewhere = m.Seal(payload(), otherKey);
  // Only nonce-length data, which OpenServerListCopy refuses before it verifies anything.
  const std::string twelve = data.substr(0, 12);
  // Sealed with a 16-byte key, to exercise the AES-128 branch.
  const std::string sixteen = m.Seal(payload(), std::string(16, 'a'));
  std::string wrapped = dataB64;
  // Line breaks inserted through the data's base64; the case expects the envelope to open anyway.
  for (std::size_t i = 60; i < wrapped.size(); i += 61) wrapped.insert(i, "\r\n");

  const std::string otherPub = testing::EnvelopeMaker().PublicKey();
  // An Ed25519 key is a well-formed SubjectPublicKeyInfo but not EC, so ecPublicKey refuses it.
  EVP_PKEY* ed = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  const std::string edPub = publicKeyOf(ed);
  EVP_PKEY_free(ed);
  // A valid key with one extra byte, refused because the DER must use every byte.
  std::string trailingPub = *base::DecodeBase64(m.PublicKey());
  trailingPub += '\0';

  struct Case {
    std::string name, envelope, pub, key;
    bool opens;
  };
  const std::vector<Case> cases = {
      {"correct", m.Envelope(payload()), m.PublicKey(), m.Key(), true},
      {"line breaks in base64", testing::EnvelopeMaker::Compose(wrapped, sigB64), m.PublicKey(), m.Key(), true},
      {"other members ignored", R"({"x":1,"data":")" + dataB64 + R"(","sig":")" + sigB64 + R"("})", m.PublicKey(),
       m.Key(), true},
      {"AES-128 key", testing::EnvelopeMaker::Compose(base::EncodeBase64(sixteen), base::EncodeBase64(m.Sign(sixteen))),
       m.PublicKey(), base::EncodeBase64(std::string(16, 'a')), true},
      {"one byte of data changed", testing::EnvelopeMaker::Compose(base::EncodeBase64(flipped), sigB64), m.PublicKey(),
       m.Key(), false},
      {"signature over the base64 text",
       testing::EnvelopeMaker::Compose(dataB64, base::EncodeBase64(m.Sign(dataB64))), m.PublicKey(), m.Key(), false},
      {"sealed with another key",
       testing::EnvelopeMaker::Compose(base::EncodeBase64(sealedElsewhere),
                                       base::EncodeBase64(m.Sign(sealedElsewhere))),
       m.PublicKey(), m.Key(), false},
      {"data of 12 bytes",
       testing::EnvelopeMaker::Compose(base::EncodeBase64(twelve), base::EncodeBase64(m.Sign(twelve))), m.PublicKey(),
       m.Key(), false},
      {"other verification key", m.Envelope(payload()), otherPub, m.Key(), false},
      {"not an EC key", m.Envelope(payload()), edPub, m.Key(), false},
      {"key with a trailing byte", m.Envelope(payload()), base::EncodeBase64(trailingPub), m.Key(), false},
      {"wrong decryption key", m.Envelope(payload()), m.PublicKey(), base::EncodeBase64(otherKey), false},
      {"decryption key of 20 bytes", m.Envelope(payload()), m.PublicKey(), base::EncodeBase64(std::string(20, 'a')),
       false},
      {"data cut by one character", testing::EnvelopeMaker::Compose(dataB64.substr(0, dataB64.size() - 1), sigB64),
       m.PublicKey(), m.Key(), false},
      {"blank in data", testing::EnvelopeMaker::Compose(" " + dataB64, sigB64), m.PublicKey(), m.Key(), false},
      {"url-safe alphabet", testing::EnvelopeMaker::Compose(dataB64, "-_" + sigB64), m.PublicKey(), m.Key(), false},
      {"sig as a number", R"({"data":")" + dataB64 + R"(","sig":5})", m.PublicKey(), m.Key(), false},
      {"no sig", R"({"data":")" + dataB64 + R"("})", m.PublicKey(), m.Key(), false},
      {"trailing data", m.Envelope(payload()) + "x", m.PublicKey(), m.Key(), false},
      {"not JSON", "data=" + dataB64, m.PublicKey(), m.Key(), false},
      {"an array", "[]", m.PublicKey(), m.Key(), false},
      {"empty", "", m.PublicKey(), m.Key(), false},
      {"empty keys", m.Envelope(payload()), "", "", false},
  };
  // Each case runs three times: once through the string overload, then twice with one
  // ServerListKeys, so the second run uses the kept keys or a retried read.
  for (const auto& c : cases) {
    EXPECT_EQ(OpenServerList(c.envelope, c.pub, c.key).has_value(), c.opens) << c.name;
    // Keys read once answer the same on every opening.
    const ServerListKeys keys(c.pub, c.key);
    for (int i = 0; i < 2; ++i) EXPECT_EQ(OpenServerList(c.envelope, keys).has_value(), c.opens) << c.name << " " << i;
  }
}

// One ServerListKeys opens on many threads at once, each opening as it would alone.
TEST(ServerListKeysConcurrencyTest, OneKeyOpensOnManyThreads) {
  const auto& m = maker();
  // The routing member makes the comparison with `want` cover cleaned routing lists as well.
  const std::string good = m.Envelope(payload(R"("routing":{"vpnDomains":["a.example","B.example"]})"));
  std::string bad = m.Envelope(payload());
  // Three characters into the signature's base64 value ("sig":" is seven characters), so the
  // signature either fails to decode or fails to verify.
  bad[bad.find("\"sig\"") + 10] ^= 1;
  const ServerListKeys keys(m.PublicKey(), m.Key());
  const auto want = OpenServerList(good, m.PublicKey(), m.Key());
  ASSERT_TRUE(want);
  // One counter per thread, so no thread writes another's slot.
  std::vector<int> opened(8, 0), refused(8, 0);
  std::vector<std::thread> ts;
  for (std::size_t t = 0; t < opened.size(); ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        // Compares the whole list, not just its presence.
        opened[t] += OpenServerList(good, keys) == want ? 1 : 0;
        refused[t] += OpenServerList(bad, keys) ? 0 : 1;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(opened, std::vector<int>(8, 5));
  EXPECT_EQ(refused, std::vector<int>(8, 5));
}

// Memory that cannot be had while the keys are read fails that opening only: the failure is not kept, and the next
// opening reads the keys again.
TEST(ServerListKeysTest, AFailedReadIsNotKept) {
  const auto& m = maker();
  const std::string envelope = m.Envelope(payload());
  const auto want = open(envelope);
  ASSERT_TRUE(want);
  // Counts every allocation of one opening with fresh keys, including the key reading.
  const ServerListKeys counted(m.PublicKey(), m.Key());
  const long n = testing::CountAllocations([&] { (void)OpenServerList(envelope, counted); });
  ASSERT_GT(n, 0);
  int thrown = 0;
  // Fresh keys for each i, so every run reads the keys while allocation i fails. The opening may
  // refuse or throw, but once the failure ends, the same keys must open to `want`.
  for (long i = 0; i < n; ++i) {
    const ServerListKeys keys(m.PublicKey(), m.Key());
    {
      testing::FailAllocation fail(i);
      try {
        (void)OpenServerList(envelope, keys);
      } catch (const std::bad_alloc&) {
        ++thrown;
      }
    }
    EXPECT_EQ(OpenServerList(envelope, keys), want) << "after allocation " << i << " failed";
  }
  // At least one refused allocation must reach the caller as std::bad_alloc rather than as a
  // silent refusal.
  EXPECT_GT(thrown, 0);
}

TEST(OpenServerListTest, PayloadRules) {
  struct Case {
    std::string name, payload;
    bool opens;
  };
  // Left unclosed so that each case can close the array. Per the cases below, only the third link
  // is usable.
  const std::string badLinks = R"("links":["ss://x@h:1","hy2://pw@h","hy2://pw@h.example:443#A")";
  // "bad config values" still opens, so bad settings do not refuse the list, while a wrongly typed
  // "shop" does. "invalid UTF-8" opens, and "deep nesting" at 5000 levels is refused.
  const std::vector<Case> cases = {
      {"minimal", payload(), true},
      {"version 0", R"({"version":0,"links":[")" + std::string(goodLink) + "\"]}", true},
      {"negative version", R"({"version":-4,"links":[")" + std::string(goodLink) + "\"]}", true},
      {"no version", R"({"links":[")" + std::string(goodLink) + "\"]}", false},
      {"null version", R"({"version":null,"links":[")" + std::string(goodLink) + "\"]}", false},
      {"fractional version", R"({"version":7.0,"links":[")" + std::string(goodLink) + "\"]}", false},
      {"text version", R"({"version":"7","links":[")" + std::string(goodLink) + "\"]}", false},
      {"huge version", R"({"version":9223372036854775808,"links":[")" + std::string(goodLink) + "\"]}", false},
      {"no links", R"({"version":7})", false},
      {"empty links", R"({"version":7,"links":[]})", false},
      {"links as text", R"({"version":7,"links":")" + std::string(goodLink) + "\"}", false},
      {"only bad links", R"({"version":7,"links":["ss://x@h:1","hy2://pw@h"]})", false},
      {"one good among bad", R"({"version":7,)" + badLinks + "]}", true},
      {"unknown members", payload(R"("future":{"a":[1,2]},"x":null)"), true},
      {"null members", payload(R"("api":null,"routing":null,"config":null)"), true},
      {"shop as text", payload(R"("config":{"shop":"no"})"), false},
      {"config as array", payload(R"("config":[])"), false},
      {"bad config values", payload(R"("config":{"website":"ftp://x","dnsRemote":"x"})"), true},
      {"api as object", payload(R"("api":{"url":"https://a.example"})"), false},
      {"api url as number", payload(R"("api":[{"url":1}])"), false},
      {"routing list as text", payload(R"("routing":{"vpnIPs":"10.0.0.0/8"})"), false},
      {"routing item as number", payload(R"("routing":{"vpnDomains":[1]})"), false},
      {"trailing data", payload() + "{}", false},
      {"not an object", "[" + payload() + "]", false},
      {"deep nesting", payload(R"("x":)" + std::string(5000, '[') + std::string(5000, ']')), false},
      {"invalid UTF-8", R"({"version":7,"links":[")" + std::string(goodLink) + "\xff\"]}", true},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(open(maker().Envelope(c.payload)).has_value(), c.opens) << c.name;
  }
}

// The payload is read with simdjson where simdjson takes the text; the answer must be the plain reader's, list for
// list and refusal for refusal, including the texts simdjson refuses and the plain reader still reads.
TEST(ReadServerListPayloadTest, AnswersAsThePlainReader) {
  // Cases are chosen where simdjson and the plain reader could part: duplicate keys, number
  // limits, escapes, bad UTF-8 and depth.
  const std::string link = "\"" + std::string(goodLink) + "\"";
  struct Case {
    std::string name, payload;
    bool opens;
  };
  // "a duplicate null is absent": the last version is null, so version counts as absent and the
  // list is refused. The "number past 64 bits elsewhere" case is left to the plain reader, which
  // ignores the unknown member. Nesting 100 deep passes simdjson's limit of 64, so the plain
  // reader reads it; 600 deep passes the plain reader's 512 too and is refused.
  const std::vector<Case> cases = {
      {"duplicate keys: the last counts", R"({"version":1,"links":[1],"version":2,"links":[)" + link + "]}", true},
      {"a duplicate null is absent", R"({"version":1,"links":[)" + link + R"(],"version":null})", false},
      {"negative zero", R"({"version":-0,"links":[)" + link + "]}", true},
      {"largest version", R"({"version":9223372036854775807,"links":[)" + link + "]}", true},
      {"past the largest version", R"({"version":9223372036854775808,"links":[)" + link + "]}", false},
      {"exponent version", R"({"version":1e2,"links":[)" + link + "]}", false},
      {"number past 64 bits elsewhere", payload(R"("x":123456789012345678901234567890)"), true},
      {"api item duplicates and null",
       payload(R"("api":[null,{"url":"https://a.example/","url":"https://b.example//","pin":7,"pin":"cGlu"}])"), true},
      {"api pin as number", payload(R"("api":[{"url":"https://a.example","pin":7}])"), false},
      {"routing duplicates and nulls",
       payload(R"("routing":{"vpnIPs":["1.2.3.4"],"vpnIPs":[" 10.1.2.3/8","::1"],"vpnDomains":null,)"
               R"("directDomains":["*.A.example","a.example","\u00a0b.example"]})"),
       true},
      {"routing as list", payload(R"("routing":[])"), false},
      {"routing item null", payload(R"("routing":{"vpnIPs":[null]})"), false},
      {"config duplicates, null rule set",
       payload(R"("config":{"shop":1,"shop":false,"ruleSets":{"geoip-cn":"https://r.example/a","geoip-cn":null},)"
               R"("mirrors":["https://m.example/1"],"website":" https://w.example "})"),
       true},
      {"config number", payload(R"("config":{"vpnGate":0})"), false},
      {"escapes", R"({"version":3,"links":["hy2:\/\/pw@h.example:443?sni=h.example#T\u00f6ky\u00f6 \ud83d\ude00"]})",
       true},
      {"lone surrogate escape", R"({"version":3,"links":[)" + link + R"(],"routing":{"vpnDomains":["\ud800a.example"]}})",
       true},
      {"invalid UTF-8", R"({"version":3,"links":[)" + link + "],\"routing\":{\"vpnDomains\":[\"\xff.example\"]}}",
       true},
      {"lone low half in a link", R"({"version":3,"links":[)" + link + R"(,"x\udc00\ud800y"]})", true},
      {"byte order mark", "\xef\xbb\xbf" + payload(), true},
      {"nested 100 deep", payload(R"("x":)" + std::string(100, '[') + std::string(100, ']')), true},
      {"nested 600 deep", payload(R"("x":)" + std::string(600, '[') + std::string(600, ']')), false},
      {"control character", R"({"version":3,"links":[)" + link + ",\"a\tb\"]}", false},
      {"trailing data", payload() + " 1", false},
      {"white space around", " \r\n\t" + payload() + "\n ", true},
      {"root list", "[]", false},
      {"empty", "", false},
  };
  // Checks both agreement with the plain reader and the expected outcome, so the two readers
  // cannot agree on a wrong answer unnoticed.
  for (const auto& c : cases) {
    const auto got = readServerListPayload(c.payload);
    EXPECT_EQ(got, readServerListPayloadPlain(c.payload)) << c.name;
    EXPECT_EQ(got.has_value(), c.opens) << c.name;
  }
}

TEST(OpenServerListTest, BuildsTheCleanedList) {
  const std::string body = R"({"version":12,
    "links":["ss://x@h:1",")" + std::string(goodLink) + R"("],
    "api":[{"url":"https://api.example.com/","pin":""},{"url":"http://api.example.com"},
           {"url":"https://192.0.2.1:8443//"},{"url":"https://192.0.2.1:8443","pin":"cGlu"},
           {"url":"https://[2001:db8::1]:8443/x"},{"url":"https://[2001:db8::1]:8443/x","pin":"cGlu"},
           {"url":"https://api.example.com/","pin":"p2"},{"url":"https://b.example.com///x//"},
           {"url":"HTTPS://c.example.com"},{"url":"Https://c.example.com","pin":"cGlu"},null,{"pin":"p"}],
    "routing":{"vpnDomains":[],"vpnIPs":["10.1.2.3/8"," 192.0.2.1 ","word"]},
    "config":{"dnsRemote":"2001:DB8:0:0:0:0:0:1","shop":false,"mirrors":["https://m.example/s.json"]}})";
  auto list = open(maker().Envelope(body));
  ASSERT_TRUE(list);
  EXPECT_EQ(list->Version, 12);
  EXPECT_EQ(list->Links, (Strings{"ss://x@h:1", goodLink}));
  EXPECT_EQ(list->API, (std::vector<APIServer>{{"https://api.example.com", ""},
                                                {"https://192.0.2.1:8443", "cGlu"},
                                                {"https://[2001:db8::1]:8443/x", "cGlu"},
                                                {"https://api.example.com", "p2"},
                                                {"https://b.example.com///x", ""}}));
  EXPECT_EQ(list->Routing.VPNDomains, Strings{});  // present and empty: suppresses the built-in list
  EXPECT_EQ(list->Routing.VPNIPs, (Strings{"10.0.0.0/8", "192.0.2.1/32"}));
  EXPECT_FALSE(list->Routing.DirectDomains);
  // The expanded upper-case IPv6 address comes back compressed and in lower case.
  EXPECT_EQ(list->Config.DNSRemote, "2001:db8::1");
  EXPECT_FALSE(list->Config.ShopOn());
  EXPECT_EQ(list->Config.Mirrors, Strings{"https://m.example/s.json"});

  // Direct domains are cleaned like the others; the lists not sent stay absent.
  auto direct =
      open(maker().Envelope(payload(R"("routing":{"directDomains":["*.Direct.EXAMPLE","direct.example","x"]})")));
  ASSERT_TRUE(direct);
  // "*.Direct.EXAMPLE" and "direct.example" come out as a single "direct.example", and "x" is
  // dropped.
  EXPECT_EQ(direct->Routing.DirectDomains, Strings{"direct.example"});
  EXPECT_FALSE(direct->Routing.VPNDomains);
  EXPECT_FALSE(direct->Routing.VPNIPs);

  // With no optional members, routing and config stay at their defaults and no API server is kept.
  auto bare = open(maker().Envelope(payload()));
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->Routing, RoutingLists{});
  EXPECT_EQ(bare->Config, AppConfig{});
  EXPECT_TRUE(bare->API.empty());
}

}  // namespace
}  // namespace calvimere::core
