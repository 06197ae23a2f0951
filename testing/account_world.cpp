/*
 * Builds a test world in which a private CA issues the fake HTTPS service its certificate and is
 * written to a file in a temporary folder. The server-list holder and account client are made
 * lazily from options that point at that service. Lists are built as JSON by ListPayload and
 * wrapped by the envelope maker. They are then either served or opened with the maker's keys and
 * put in force directly.
 */
#include "testing/account_world.h"

#include <stdlib.h>

#include <cstdio>
#include <filesystem>

#include "base/json.h"

namespace calvimere::testing {

namespace {

// Percent-escapes the three base64 characters that carry meaning in a query string, so a pin
// survives as the "pk" value; for example "ab+/=" becomes "ab%2B%2F%3D".
std::string escapePin(const std::string& pin) {
  std::string out;
  for (char c : pin) {
    if (c == '+') {
      out += "%2B";
    } else if (c == '/') {
      out += "%2F";
    } else if (c == '=') {
      out += "%3D";
    } else {
      out += c;
    }
  }
  return out;
}

CertSpec serviceSpec() {
  CertSpec s;
  s.dnsNames = {"localhost"};
  s.ipAddresses = {"127.0.0.1"};
  return s;
}

}  // namespace

// The host is the only part that varies; every other field is fixed.
std::string VLESSLink(const std::string& host, const std::string& name) {
  return "vless://00000000-0000-4000-8000-000000000000@" + host +
         ":443?encryption=none&security=tls&sni=example.com&type=tcp#" + name;
}

std::string Hysteria2Link(const std::string& host, const std::string& pin, const std::string& name) {
  return "hysteria2://pw@" + host + ":443?sni=example.com&pk=" + escapePin(pin) + "#" + name;
}

// "config" appears only when mirrors is non-empty, so an empty list adds no "config" key at all.
std::string ListPayload::Text() const {
  base::json::Value v = base::json::Value::object();
  v["version"] = version;
  base::json::Value a = base::json::Value::array();
  for (const auto& s : api) a.push_back({{"url", s.URL}, {"pin", s.Pin}});
  v["api"] = a;
  v["links"] = links;
  if (!mirrors.empty()) v["config"] = {{"mirrors", mirrors}};
  return base::json::Write(v);
}

AccountWorld::AccountWorld()
    : identity(ca.Issue(NewKey(), serviceSpec())),
      service(identity),
      caFile(dataDir + "/ca.pem") {
  // The CA file is written before the options that name it are built, so neither client can read
  // it before it exists.
  ca.WritePEM(caFile);
  listOptions = ListOptions();
  clientOptions = ClientOptions();
}

AccountWorld::~AccountWorld() {
  // The client was built on a reference to the holder, so it must be destroyed before the holder.
  account_.reset();  // its connections go before the service stops
  list_.reset();
}

core::APIServer AccountWorld::Endpoint() const { return {service.URL(), identity.Pin()}; }

std::string AccountWorld::Envelope(std::int64_t version) const {
  ListPayload p;
  p.version = version;
  p.api = {Endpoint()};
  return Envelope(p);
}

std::string AccountWorld::Envelope(const ListPayload& p) const { return maker.Envelope(p.Text()); }

core::serverListOptions AccountWorld::ListOptions() const {
  core::serverListOptions o;
  // The holder reaches the service by name as "localhost", so it checks the certificate through
  // the CA file rather than by pin.
  o.builtinLinks = {VLESSLink("127.0.0.1", "Tokyo")};  // no built-in endpoint: nothing leaves the loopback
  o.builtinMirrors.clear();
  for (int i = 1; i <= 5; i++) {
    o.builtinMirrors.push_back(service.URL("localhost") + "/mirror/" + std::to_string(i) + "/servers.json");
  }
  o.webAPIURL = service.URL("localhost") + "/api/vpn/servers";
  o.publicKey = maker.PublicKey();
  o.listKey = maker.Key();
  o.refreshLimit = std::chrono::seconds(4);
  o.fetchLimit = std::chrono::seconds(3);
  o.caFile = caFile;
  return o;
}

core::accountClientOptions AccountWorld::ClientOptions() const {
  core::accountClientOptions o;
  o.connectTimeout = std::chrono::seconds(2);
  o.handshakeTimeout = std::chrono::seconds(2);
  o.requestLimit = std::chrono::seconds(6);
  o.caFile = caFile;
  return o;
}

core::serverList& AccountWorld::list() {
  // The mutex is recursive because account() holds it while calling list(). The options are read
  // only on the first call, and later changes to them are ignored.
  std::lock_guard<std::recursive_mutex> lock(makeMu_);
  if (!list_) list_ = core::newServerList(dataDir, listOptions);
  return *list_;
}

core::accountClient& AccountWorld::account() {
  std::lock_guard<std::recursive_mutex> lock(makeMu_);
  if (!account_) account_ = std::make_unique<core::accountClient>(list(), "CalvimereVPN/test (OS; Box)", clientOptions);
  return *account_;
}

void AccountWorld::InstallList(std::int64_t version) {
  // The list is opened with the same keys the holder was given, so a failure here means the world
  // itself is broken, and the process aborts.
  auto opened = core::OpenServerList(Envelope(version), maker.PublicKey(), maker.Key());
  if (!opened) {
    std::fprintf(stderr, "account world: the list does not open\n");
    std::abort();
  }
  list().set(*opened);
}

}  // namespace calvimere::testing
