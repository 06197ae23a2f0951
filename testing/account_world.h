// A ready-made world for tests of the account API and the server-list refresh: a private CA, one scripted HTTPS
// service holding a certificate from it (pinned clients reach it at 127.0.0.1 by its key, ordinary clients at
// "localhost" through the CA), fresh server-list keys, a temporary data folder, and a holder and an account client
// whose sources (API entry, mirrors, web API) all point at that service. Time limits are short.
//
//   testing::AccountWorld w;
//   w.InstallList(3);                                   // a list whose API entry is the fake service, in force
//   w.service.Answer("GET", "/api/me", testing::FakeReply::JSON(200, R"({"email":"a@b.example"})"));
//   auto me = w.account().request(ctx, "GET", "/api/me", "token", std::nullopt);
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/service/account_client.h"
#include "core/service/serverlist_holder.h"
#include "testing/certs.h"
#include "testing/envelope.h"
#include "testing/fake_service.h"
#include "testing/tempdir.h"

namespace calvimere::testing {

// A link that parses into one location `name` (a VLESS entry on `host`).
std::string VLESSLink(const std::string& host, const std::string& name);
// A Hysteria 2 link with a pin (percent-escaped into "pk").
std::string Hysteria2Link(const std::string& host, const std::string& pin, const std::string& name);

// The JSON payload of a server list.
struct ListPayload {
  std::int64_t version = 1;
  std::vector<core::APIServer> api;
  std::vector<std::string> links = {VLESSLink("192.0.2.1", "Tokyo")};
  std::vector<std::string> mirrors;  // "config": {"mirrors": ...}; none when empty
  std::string Text() const;
};

class AccountWorld {
 public:
  AccountWorld();
  ~AccountWorld();

  Authority ca;
  Identity identity;  // the service's certificate, issued by `ca` for "localhost" and 127.0.0.1
  FakeService service;
  EnvelopeMaker maker;
  TempDir home{"world"};
  std::string dataDir = home.path();  // removed with the world
  std::string caFile;

  // The service as a pinned account endpoint.
  core::APIServer Endpoint() const;
  // An envelope of a list with this version whose API entry is the service.
  std::string Envelope(std::int64_t version) const;
  std::string Envelope(const ListPayload& p) const;

  // Holder options: one built-in link on the loopback (no endpoint), the world's keys and CA, mirrors at "/mirror/<n>/servers.json" of the service (n = 1..5), the
  // web API at "/api/vpn/servers", limits of a few seconds.
  core::serverListOptions ListOptions() const;
  core::accountClientOptions ClientOptions() const;

  // The holder and the client, made on first use from the options above (change them before that). Safe from
  // several tasks at once.
  core::serverList& list();
  core::accountClient& account();
  core::serverListOptions listOptions;
  core::accountClientOptions clientOptions;

  // Puts a list with this version, whose API entry is the service, in force (without any request).
  void InstallList(std::int64_t version);

 private:
  std::recursive_mutex makeMu_;
  std::unique_ptr<core::serverList> list_;
  std::unique_ptr<core::accountClient> account_;
};

}  // namespace calvimere::testing
