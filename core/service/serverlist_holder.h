// The one server list in force with the locations made from its links, and its renewal: `Refresh` asks every source
// at once (account endpoints, built-in and listed mirrors, the web API), opens what arrives and installs the highest
// version when it is newer, storing the envelope as it came in "server-list.json".
//
//   auto list = core::newServerList(dataDir);               // built-in list, then the stored copy if it opens
//   core::accountClient account(*list, userAgent);
//   list->setOnChange([&] { sendView(); });                  // once, before the first refresh
//   if (list->Refresh(ctx, account, /*force=*/false)) ...    // true: a newer list is in force
//   for (const core::OwnServer& s : *list->Servers()) ...
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "calvimere/build_settings.h"
#include "core/serverlist/serverlist.h"
#include "core/links/servers.h"

namespace calvimere::core {

class accountClient;

std::vector<std::string> defaultBuiltinLinks();
std::vector<std::string> defaultBuiltinMirrors();
// "https://" + the web API host + "/api/vpn/servers".
std::string defaultWebAPIURL();

struct serverListOptions {
  std::vector<std::string> builtinLinks = defaultBuiltinLinks();
  std::vector<std::string> builtinMirrors = defaultBuiltinMirrors();
  std::string webAPIURL = defaultWebAPIURL();
  std::string webAPIToken = std::string(build::webAPIToken);
  std::string publicKey = std::string(build::serverListPublicKey);  // base64 SubjectPublicKeyInfo
  std::string listKey = std::string(build::serverListKey);          // base64 AES key
  std::chrono::milliseconds refreshLimit{20000};  // one whole refresh
  std::chrono::milliseconds fetchLimit{18000};    // one request of the mirror and web API client
  std::chrono::milliseconds forcedInterval{60000};
  std::chrono::milliseconds interval{3600000};
  // Test hook: the CA file the mirror and web API client trusts instead of the system's roots.
  std::string caFile;
  // The clock of the refresh intervals; default steady_clock::now.
  std::function<std::chrono::steady_clock::time_point()> now;

  // The production values (the same as a default-made record).
  static serverListOptions Defaults() { return {}; }
};

class serverList {
 public:
  serverList(const serverList&) = delete;
  serverList& operator=(const serverList&) = delete;

  // The list in force; shared and never changed in place, so readers copy nothing (the routing lists are large).
  std::shared_ptr<const ServerListData> Current() const;
  // The locations of the list in force; shared, never changed in place.
  std::shared_ptr<const std::vector<OwnServer>> Servers() const;

  // Installs an opened list (and its locations) as the one in force.
  void set(ServerListData list);

  // Fetches from every source at once unless an attempt began less than the minimum interval ago (1 minute with
  // `force`, 1 hour without); true when a newer list was installed. One refresh runs at a time; the change callback
  // runs in this call, after the new list is stored and installed, while the refresh lock is held.
  bool Refresh(const base::Context& ctx, accountClient& account, bool force);

  // The change callback (`onChange`); set once during start-up, before any refresh. Must not call Refresh.
  void setOnChange(std::function<void()> f) { onChange_ = std::move(f); }

  const std::string& dir() const { return dir_; }
  const serverListOptions& options() const { return options_; }

 private:
  friend std::unique_ptr<serverList> newServerList(std::string dir, serverListOptions options);
  serverList(std::string dir, serverListOptions options);
  std::chrono::steady_clock::time_point now() const;
  // Installs the stored copy when it opens newer than the list in force; a copy that exists but could not be read is
  // remembered, read again at the next refresh, and never written over meanwhile. True when the copy was installed.
  bool loadCopy();

  const std::string dir_;
  const serverListOptions options_;
  const ServerListKeys keys_;  // from options_, read at the first opening
  mutable std::shared_mutex mu_;  // guards current_ and grouped_; never held while another lock is taken
  std::shared_ptr<const ServerListData> current_;
  std::shared_ptr<const std::vector<OwnServer>> grouped_;
  std::mutex refreshMu_;  // one Refresh at a time, held for its whole run
  std::optional<std::chrono::steady_clock::time_point> lastAttempt_;  // none: no attempt yet
  bool copyUnread_ = false;  // under refreshMu_ (and before the holder is shared)
  std::function<void()> onChange_;
};

// The holder for the data folder `dir`: the built-in list, replaced at once by "server-list.json" when that opens
// with the keys and has a version above 0. Never fails.
std::unique_ptr<serverList> newServerList(std::string dir, serverListOptions options = {});

}  // namespace calvimere::core
