// `Core`: the desktop program's one handle on the service core. `New` makes it from an `Env` and ties together the
// settings store, the server-list holder, the account client, the VPN Gate catalog and the inbox; the operations
// below are everything the desktop application calls.
//
//   auto core = core::Core::New(env);
//   if (!core) fail(core.error());
//   (*core)->OnServerListChange([&] { sendView(); });
//   auto s = (*core)->State();                             // the settings, or the failure to read them
//   auto cfg = (*core)->Config("");                        // the engine document for a connect
//   auto [result, changed] = (*core)->RefreshAccount(ctx);  // "done", "offline" or "logged_out"
//
// Lock order: msgMu (a message check, whole run; the route test per result) before the holder's refresh lock; the
// catalog store's lock before the holder's read/write lock; the holder's read/write lock, the account client's lock,
// the store lock and inboxMu are never held while another lock is taken. No lock is held on the network and no
// callback runs under a lock of the core.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "base/tasks.h"
#include "core/state/account.h"
#include "core/service/account_client.h"
#include "core/state/env.h"
#include "core/state/inbox.h"
#include "core/releases.h"
#include "core/serverlist/remoteconfig.h"
#include "core/links/routetest.h"
#include "core/serverlist/serverlist.h"
#include "core/service/serverlist_holder.h"
#include "core/links/servers.h"
#include "core/state/store.h"
#include "core/links/vpngate.h"

namespace calvimere::core {

// Fixed limits and addresses of the core; the defaults are the production values, tests shorten and redirect them.
struct CoreOptions {
  serverListOptions list = serverListOptions::Defaults();
  accountClientOptions account;
  std::chrono::milliseconds routeTestLimit{4000};   // one connection of the route test
  std::chrono::milliseconds logoutLimit{20000};     // the log-out notice sent in the background
  std::chrono::milliseconds readReportLimit{30000};  // the read report sent in the background
  Measure measure;  // one route-test measurement; empty: connectMs
  std::function<std::chrono::system_clock::time_point()> wallClock;  // the report's time; empty: system_clock
  catalogOptions catalog;  // the VPN Gate catalog's limits
};

// One day of data use.
struct UsageDay {
  std::string Day;         // "day"
  std::int64_t Bytes = 0;  // "bytes"

  friend bool operator==(const UsageDay&, const UsageDay&) = default;
};
base::json::Value toJSON(const UsageDay& d);

// The account of a sign-up or login, with the outcome of storing it (the account is returned either way).
struct AccountAnswer {
  AccountInfo account;
  base::Result<void> stored = base::Ok();
};

// What re-reading the account found.
struct AccountRefresh {
  std::string result;  // "done", "offline" or "logged_out"
  bool codeChanged = false;
};

class Core {
 public:
  // Creates the data folder (with parents, 0755) and the parts of the core; fails only when the folder cannot be
  // made, with the file system's error.
  static base::Result<std::unique_ptr<Core>> New(core::Env env, CoreOptions options = {});
  // Ends and waits for the core's own background tasks (the program never closes its core; tests do).
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  const core::Env& Env() const { return env_; }

  // Settings and server list.
  // The callback after a newer server list was installed; it runs in the refreshing task while the refresh lock (and,
  // during a message check, msgMu) is held, so it must not refresh the list, check messages or run the route test.
  // Set once at start-up, before the first refresh.
  void OnServerListChange(std::function<void()> f);
  // The stored settings read afresh, or the failure to read them (for decisions and writes).
  base::Result<core::State> State();
  // The stored settings; when they could not be read, the ones this program last read or wrote whole (for showing
  // them), and the failure only when there are none.
  base::Result<core::State> RecentState();
  store::Updated UpdateState(const std::function<void(core::State&)>& change);
  // The list in force and its locations, shared with the holder and never changed in place.
  std::shared_ptr<const ServerListData> ServerList() const;
  core::AppConfig AppConfig() const;  // the remote settings in force with the defaults filled in
  std::shared_ptr<const std::vector<OwnServer>> OwnServers() const;
  bool RefreshServerList(const base::Context& ctx, bool force);

  // Connect configuration (core/connect.cpp).
  base::Result<std::string> Config(std::string_view interfaceName);
  base::Result<std::string> RuleSetDir();

  // Account operations (core/account_ops.cpp).
  AccountAnswer SignUp(const base::Context& ctx, std::string_view email, std::string_view password);
  AccountAnswer LogIn(const base::Context& ctx, std::string_view email, std::string_view password,
                      bool replaceOldest);
  AccountRefresh RefreshAccount(const base::Context& ctx);
  // Fails, deleting nothing, when the settings could not be changed.
  base::Result<void> ForgetLogin(bool notify);
  base::Result<std::vector<UsageDay>> Usage(const base::Context& ctx);
  base::Result<void> Support(const base::Context& ctx, std::string_view body, std::string_view log);

  // Inbox and service messages (core/inbox_ops.cpp).
  std::vector<StoredMessage> Inbox();
  void MarkAllRead();
  base::Result<std::vector<Message>> CheckMessages(const base::Context& ctx);

  // Releases (core/releases.cpp).
  base::Result<std::optional<AppRelease>> LatestApp(const base::Context& ctx);
  base::Result<void> DownloadApp(const base::Context& ctx, const AppRelease& release, const std::string& dest,
                                 const std::function<void(double)>& progress = {});
  std::string updatePlatform() const;

  // Route test and diagnostic report (core/core.cpp).
  std::vector<LocationPing> LocationPings(const base::Context& ctx);
  std::string DiagnosticReport(const base::Context& ctx, bool running, std::string_view language);

  // VPN Gate catalog, only while the remote settings' switch is on (else an empty catalog and no error).
  core::Catalog Catalog();
  CatalogAnswer RefreshCatalog(const base::Context& ctx, std::chrono::milliseconds maxAge);

  // Inner operations, used by the parts above and by tests.
  struct SavedAccount {
    bool codeChanged = false;
    base::Result<void> stored = base::Ok();
  };
  SavedAccount saveAccount(std::string_view token, const AccountInfo& info);
  // With inboxMu held: the stored messages, or the failure to read the file (absence and damage read as empty).
  base::Result<std::vector<StoredMessage>> readInbox();
  // The change's result is written whole; the failure to read or write is returned, and when reading failed the
  // change does not run and nothing is written.
  base::Result<void> updateInbox(
      const std::function<std::vector<StoredMessage>(std::vector<StoredMessage>)>& change);
  void clearInbox();
  std::string inboxPath() const;
  serverList& list() { return *list_; }
  accountClient& account() { return *account_; }
  // Waits until every background task started so far (log-out notice, read report) has ended.
  void waitForTasks();

 private:
  Core(core::Env env, CoreOptions options);
  // Runs `task` on a thread of its own under a limit; the context also ends when the core is destroyed.
  void spawn(std::chrono::milliseconds limit, std::function<void(const base::Context&)> task);

  const core::Env env_;
  const CoreOptions options_;
  store store_;
  std::unique_ptr<serverList> list_;
  std::unique_ptr<accountClient> account_;
  std::unique_ptr<catalogStore> catalog_;
  std::mutex inboxMu_;  // every read and write of the inbox file
  std::mutex msgMu_;    // a message check for its whole run; the route test around each result

  const base::Context life_ = base::Context::Background().WithCancel();
  base::Tasks tasks_;
};

// Stores a login in `st`: the token, the record (without code and token) and its code unless empty; true when the
// stored access code changed. The one change behind saveAccount and RefreshAccount.
bool applyAccount(State& st, std::string_view token, const AccountInfo& info);

}  // namespace calvimere::core
