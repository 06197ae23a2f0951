// A Core for tests, on a temporary data folder, whose account API, mirrors and web API are one scripted HTTPS
// service on the loopback (testing::AccountWorld). Nothing reaches beyond 127.0.0.1.
//
//   CoreWorld w;
//   w.InstallList(3);                        // a list whose API entry is the fake service
//   w.LogIn("tok");                           // a stored login
//   w.service().Answer("GET", "/api/me", testing::FakeReply::JSON(200, "{}"));
//   w.core().RefreshAccount(ctx);
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/core.h"
#include "core/serverlist/serverlist.h"
#include "testing/account_world.h"

namespace calvimere::core::test {

class CoreWorld {
 public:
  // `adjust` may change `options` and `env` (and prepare the data folder) before the core is made.
  explicit CoreWorld(const std::function<void(CoreWorld&)>& adjust = {}) {
    env = Env{.DataDir = world.dataDir + "/data", .Version = "1.0.0-100", .VersionCode = 100, .Platform = "linux",
              .OSName = "Debian GNU/Linux 12", .DeviceName = "Box", .AppImage = false};
    options.list = world.ListOptions();
    // The built-in links name a documentation address; tests keep every endpoint on the loopback.
    options.list.builtinLinks = {testing::VLESSLink("127.0.0.1", "Tokyo")};
    options.account = world.ClientOptions();
    options.routeTestLimit = std::chrono::milliseconds(1000);
    if (adjust) adjust(*this);
    auto made = Core::New(env, options);
    if (!made) {
      ADD_FAILURE() << made.error().text();
      std::abort();
    }
    core_ = std::move(*made);
  }
  ~CoreWorld() { core_.reset(); }  // its tasks and connections end before the service stops

  Core& core() { return *core_; }
  testing::FakeService& service() { return world.service; }

  // A list of this version in force, with the service as its API entry and these links.
  void InstallList(std::int64_t version, std::vector<std::string> links = {testing::VLESSLink("127.0.0.1", "Tokyo")}) {
    testing::ListPayload p;
    p.version = version;
    p.api = {world.Endpoint()};
    p.links = std::move(links);
    auto opened = OpenServerList(world.Envelope(p), world.maker.PublicKey(), world.maker.Key());
    ASSERT_TRUE(opened.has_value());
    core_->list().set(*opened);
  }

  // A stored login with this token and access code.
  void LogIn(const std::string& token, const std::string& code = "") {
    auto u = core_->UpdateState([&](State& s) {
      s.Token = token;
      s.AccessCode = code;
      s.Account = AccountInfo{.Email = "me@example.com", .Status = "ACTIVE", .UsedBytes = 1, .LimitBytes = 2,
                              .ExpiresAt = 3, .Devices = 1, .MaxDevices = 2, .Code = "", .Token = ""};
    });
    ASSERT_TRUE(u.result);
  }

  // Refreshes ask only the account endpoint: no mirrors, and a web API on a port where nothing listens. Concurrency
  // tests use it so the scripted service answers one request at a time besides the ones the test races.
  static void askOnlyEndpoints(CoreWorld& w) {
    w.options.list.builtinMirrors.clear();
    w.options.list.webAPIURL = "https://127.0.0.1:1/api/vpn/servers";
  }

  std::string settingsPath() const { return env.DataDir + "/settings.json"; }

  testing::AccountWorld world;
  Env env;
  CoreOptions options;

 private:
  std::unique_ptr<Core> core_;
};

// A VLESS link to host:port that groups into the location `name`.
inline std::string vlessLink(const std::string& host, int port, const std::string& name) {
  return "vless://00000000-0000-4000-8000-000000000000@" + host + ":" + std::to_string(port) +
         "?encryption=none&security=tls&sni=example.com&type=tcp#" + name;
}

inline base::Context within(std::chrono::milliseconds d) { return base::Context::Background().WithTimeout(d); }

}  // namespace calvimere::core::test
