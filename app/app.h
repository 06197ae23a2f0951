// `App`: the desktop program's one program object. The window shell binds it to the screens (every bound method
// becomes `window.go.main.App.<Method>`), and it owns the program's life around the window: start-up, the close
// question, the background checks and the "view", "error" and "update-progress" events.
//
//   auto app = app::NewApp(*core, *vpn, args);            // core and VPN outlive the App
//   o.bound = app::AppBindings().Bind(app);
//   o.onStartup = [app](shell::Window w) { app->startup(app::ShellWindow(w)); };
//   o.onBeforeClose = [app](shell::Window w) { return app->beforeClose(app::ShellWindow(w)); };
//
// Locks: `mu_` guards the flags and the offered release and is never held while the view is built or sent (`View`
// takes it itself); `applyMu_` serialises handing configurations to the tunnel and comes before the helper client's
// start/stop lock; `mu_` comes before the helper client's status lock. No lock of App is held during a callback.
#pragma once

#include <atomic>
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
#include "base/json.h"
#include "base/result.h"
#include "base/tasks.h"
#include "core/state/account.h"
#include "core/core.h"
#include "core/state/inbox.h"
#include "core/releases.h"
#include "core/links/routetest.h"
#include "helper/vpn.h"
#include "shell/bindings.h"
#include "shell/shell.h"

namespace calvimere::app {

// What App needs of the window: events, a question dialog, minimise/show/unminimise and quit. The program hands
// over the shell's window (ShellWindow); tests hand over a recording fake, so no display is needed.
class WindowContext {
 public:
  virtual ~WindowContext() = default;
  virtual void Emit(std::string_view name, const base::json::Value& value) = 0;
  // The pressed button's label; an error when the dialog could not be shown.
  virtual base::Result<std::string> Ask(const shell::Question& q) = 0;
  virtual void Minimise() = 0;
  virtual void Show() = 0;
  virtual void Unminimise() = 0;
  // A close request, which passes through the before-close hook.
  virtual void Quit() = 0;
};

// The shell's window behind the interface above.
std::shared_ptr<WindowContext> ShellWindow(shell::Window w);

// What App asks of the Linux desktop. The defaults (`SystemDesktop`) are the platform's functions; tests replace
// single members.
struct Desktop {
  std::function<base::Result<void>()> cleanupOldVersion;
  std::function<void(const std::string& title, const std::string& body)> notify;
  std::function<bool()> isAdmin;
  std::function<bool()> portable;
  std::function<bool()> startsWithComputer;
  std::function<base::Result<void>(bool on)> setStartWithComputer;
  std::function<base::Result<void>(const std::string& address)> openURL;
  std::function<std::optional<std::vector<std::string>>()> runningPrograms;
  std::function<std::string()> programBaseName;  // base name of the running program file ("" when unknown)
  std::function<base::Result<std::string>()> updateDownloadPath;
  std::function<base::Result<void>(const std::string& file, const std::vector<std::string>& args)> replaceAndRestart;
};
Desktop SystemDesktop();

using Clock = std::chrono::steady_clock;

// Fixed intervals and limits; the defaults are the production values.
struct AppOptions {
  Desktop desktop = SystemDesktop();
  Clock::duration tick = std::chrono::seconds(30);             // the background loop's ticker
  Clock::duration runningInterval = std::chrono::seconds(90);  // between checks while the tunnel runs
  Clock::duration idleInterval = std::chrono::minutes(15);     // between checks otherwise
  Clock::duration checkLimit = std::chrono::seconds(120);      // every service call of one check together
  Clock::duration connectAccountLimit = std::chrono::seconds(120);
  Clock::duration refreshLimit = std::chrono::seconds(120);    // RefreshServers
  Clock::duration updateLimit = std::chrono::minutes(30);      // release check and download of StartUpdate
  Clock::duration pingsLimit = std::chrono::seconds(20);
  Clock::duration reportLimit = std::chrono::seconds(30);
  // The background loop's clock and wait; the wait answers false when the loop should end (the App is going).
  // Empty: steady_clock and a wait on the App's own life.
  std::function<Clock::time_point()> now;
  std::function<bool(Clock::time_point)> sleepUntil;
  bool runBackground = true;  // false: startup starts no background loop (tests of start-up itself)
};

// One entry of "locations".
struct Location {
  std::string ID;            // "id"
  std::string Name;          // "name"
  std::string Code;          // "code": left out when empty
  bool Own = true;           // "own"
  std::int64_t Servers = 0;  // "servers": left out when 0
  std::int64_t PingMs = -1;  // "pingMs"
  bool Selected = false;     // "selected"
};

// The whole screen state.
struct View {
  std::string Version;                        // "version"
  bool LoggedIn = false;                      // "loggedIn"
  std::optional<core::AccountInfo> Account;   // "account": null when none
  std::string Status;                         // "status"
  bool Preparing = false;                     // "preparing"
  bool Refreshing = false;                    // "refreshing"
  std::string Selected;                       // "selected"
  bool AllForeign = false;                    // "allForeign"
  std::vector<Location> Locations;            // "locations"
  bool HasOwn = false;                        // "hasOwn"
  std::int64_t Unread = 0;                    // "unread"
  std::optional<core::AppRelease> Update;     // "update": null when none
  bool Updating = false;                      // "updating"
  bool Admin = false;                         // "admin"
  bool Portable = false;                      // "portable"
  bool AutoConnect = false;                   // "autoConnect"
  std::string Platform;                       // "platform"
  std::string Support;                        // "support"
  bool Shop = true;                           // "shop"
  bool VPNGate = true;                        // "vpnGate"
};

// The answer of SignUp and LogIn: at most one key present.
struct LoginResult {
  std::optional<View> view;        // "view"
  std::vector<std::string> inUse;  // "inUse": left out when empty
  std::string error;               // "error": left out when empty
};

base::json::Value toJSON(const Location& l);
base::json::Value toJSON(const View& v);
base::json::Value toJSON(const LoginResult& r);

// One program of the routing list.
struct AppChoice {
  std::string name;    // "name"
  std::string choice;  // "choice": "always", "never" or "auto"
  std::string autoRule;  // "auto": "china", "game" or ""
};
// The answer of Usage.
struct UsageView {
  std::optional<std::vector<core::UsageDay>> days;  // "days": null when none or on failure
  std::string error;                                // "error": left out when empty
};
base::json::Value toJSON(const AppChoice& c);
base::json::Value toJSON(const UsageView& u);

// Texts the commands answer.
inline constexpr std::string_view outOfPlan = "out_of_plan";
inline constexpr std::string_view couldNotConnect = "Could not connect: ";
inline constexpr std::string_view offlineText =
    "Could not reach the Calvimere server. Check your internet and try again.";

class App {
 public:
  App(core::Core& core, helper::VPN& engine, std::vector<std::string> args, AppOptions options = {});
  // Ends the background loop and waits for every task the App started (the program's App lives until exit).
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // --- Bound to the screens ---
  base::Result<app::View> View();
  // Account and connection.
  LoginResult SignUp(std::string email, std::string password);
  LoginResult LogIn(std::string email, std::string password, bool replaceOldest);
  std::string CheckApproval();
  base::Result<app::View> LogOut();
  base::Result<void> Connect();
  void Disconnect();
  void Select(std::string id);
  void SetAllForeign(bool on);
  base::Result<void> RefreshServers();
  // Self-update.
  base::Result<void> StartUpdate();

  // Program choices, usage, support and links.
  base::Result<std::vector<AppChoice>> Apps();
  void SetApp(std::string name, std::string choice);
  base::Result<void> SetAutoConnect(bool on);
  UsageView Usage();
  std::vector<core::LocationPing> Pings();
  base::Result<void> SendSupport(std::string message, bool attachReport);
  std::vector<core::StoredMessage> Inbox();
  void MarkAllRead();
  void Open(std::string target);
  void ShopEmail(std::string email);

  // --- The program's own, not bound ---
  // Start-up hook: keeps the window, wires the status and server-list callbacks, starts the background loop and the
  // automatic connect.
  void startup(std::shared_ptr<WindowContext> ctx);
  // Before-close hook: true keeps the window open.
  bool beforeClose(const std::shared_ptr<WindowContext>& ctx);
  // Second start of the program: brings the window back once it exists.
  void secondStart();
  // Stores whether the tunnel was running (when `remember`) and stops it.
  void shutdownVPN(bool remember);
  // The periodic checks; returns only when the App is going (or the test's sleepUntil says so).
  void background();
  void checkEverything();

  void emit();
  bool hasArg(std::string_view flag) const;
  bool running();
  void showError(const std::string& message);
  void loggedOut();
  LoginResult loginResult(const base::Result<void>& err);
  base::Result<void> apply();
  void reapply();

  // Runs `work` on a thread of its own; the App waits for it when it goes.
  void spawn(std::function<void()> work);

 private:
  std::shared_ptr<WindowContext> context();

  std::mutex ctxMu_;                     // guards ctx_ only; never held while the window is used
  std::shared_ptr<WindowContext> ctx_;   // set once by startup
  core::Core& core_;
  helper::VPN& engine_;
  const std::vector<std::string> args_;
  std::mutex mu_;  // guards the four fields below
  bool preparing_ = false;
  bool refreshing_ = false;
  std::shared_ptr<const core::AppRelease> update_;
  bool updating_ = false;
  std::atomic<bool> quitting_{false};
  std::mutex applyMu_;
  std::atomic<bool> hooked_{false};  // startup set the status and server-list callbacks

  const AppOptions opts_;
  const base::Context life_ = base::Context::Background().WithCancel();
  base::Tasks tasks_;
};

std::shared_ptr<App> NewApp(core::Core& core, helper::VPN& engine, std::vector<std::string> args,
                            AppOptions options = {});

}  // namespace calvimere::app

// JSON forms of the records that cross to the page.
template <>
struct calvimere::shell::JSONType<calvimere::core::AccountInfo> {
  static constexpr std::string_view ts = "Account";
  static base::json::Value Write(const core::AccountInfo& a) { return core::accountToJSON(a); }
};
template <>
struct calvimere::shell::JSONType<calvimere::core::AppRelease> {
  static constexpr std::string_view ts = "AppRelease";
  static base::json::Value Write(const core::AppRelease& r) { return core::toJSON(r); }
};
template <>
struct calvimere::shell::JSONType<calvimere::app::Location> {
  static constexpr std::string_view ts = "Location";
  static base::json::Value Write(const app::Location& l) { return app::toJSON(l); }
};
template <>
struct calvimere::shell::JSONType<calvimere::app::View> {
  static constexpr std::string_view ts = "View";
  static base::json::Value Write(const app::View& v) { return app::toJSON(v); }
};
template <>
struct calvimere::shell::JSONType<calvimere::app::LoginResult> {
  static constexpr std::string_view ts = "LoginResult";
  static base::json::Value Write(const app::LoginResult& r) { return app::toJSON(r); }
};
template <>
struct calvimere::shell::JSONType<calvimere::app::AppChoice> {
  static constexpr std::string_view ts = "AppChoice";
  static base::json::Value Write(const app::AppChoice& c) { return app::toJSON(c); }
};
template <>
struct calvimere::shell::JSONType<calvimere::app::UsageView> {
  static constexpr std::string_view ts = "UsageView";
  static base::json::Value Write(const app::UsageView& u) { return app::toJSON(u); }
};
template <>
struct calvimere::shell::JSONType<calvimere::core::UsageDay> {
  static constexpr std::string_view ts = "UsageDay";
  static base::json::Value Write(const core::UsageDay& d) { return core::toJSON(d); }
};
template <>
struct calvimere::shell::JSONType<calvimere::core::LocationPing> {
  static constexpr std::string_view ts = "LocationPing";
  static base::json::Value Write(const core::LocationPing& p) { return core::toJSON(p); }
};
template <>
struct calvimere::shell::JSONType<calvimere::core::StoredMessage> {
  static constexpr std::string_view ts = "StoredMessage";
  static base::json::Value Write(const core::StoredMessage& m) { return core::toJSON(m); }
};

namespace calvimere::app {

// What the page reaches: every bound method, and the records whose typed models the bindings generator writes (each
// with the keys of its JSON writer, in order).
inline shell::Bindings<App> AppBindings() {
  using shell::Record;
  shell::Bindings<App> b("App");
  b.Method("View", &App::View)
      .Method("SignUp", &App::SignUp)
      .Method("LogIn", &App::LogIn)
      .Method("CheckApproval", &App::CheckApproval)
      .Method("LogOut", &App::LogOut)
      .Method("Connect", &App::Connect)
      .Method("Disconnect", &App::Disconnect)
      .Method("Select", &App::Select)
      .Method("SetAllForeign", &App::SetAllForeign)
      .Method("RefreshServers", &App::RefreshServers)
      .Method("StartUpdate", &App::StartUpdate)
      .Method("Apps", &App::Apps)
      .Method("SetApp", &App::SetApp)
      .Method("SetAutoConnect", &App::SetAutoConnect)
      .Method("Usage", &App::Usage)
      .Method("Pings", &App::Pings)
      .Method("SendSupport", &App::SendSupport)
      .Method("Inbox", &App::Inbox)
      .Method("MarkAllRead", &App::MarkAllRead)
      .Method("Open", &App::Open)
      .Method("ShopEmail", &App::ShopEmail);
  b.Record(Record("Account")
               .Field<std::string>("email")
               .Field<std::string>("status")
               .Field<std::int64_t>("used_bytes")
               .Field<std::int64_t>("limit_bytes")
               .Field<std::int64_t>("expires_at")
               .Field<std::int64_t>("devices")
               .Field<std::int64_t>("max_devices"))
      .Record(Record("AppRelease")
                  .Field<std::int64_t>("version_code")
                  .Field<std::string>("version_name")
                  .Field<std::string>("notes")
                  .Field<std::string>("sha256")
                  .Field<std::int64_t>("size")
                  .Field<std::string>("platform"))
      .Record(Record("Location")
                  .Field<std::string>("id")
                  .Field<std::string>("name")
                  .Omittable<std::string>("code")
                  .Field<bool>("own")
                  .Omittable<std::int64_t>("servers")
                  .Field<std::int64_t>("pingMs")
                  .Field<bool>("selected"))
      .Record(Record("View")
                  .Field<std::string>("version")
                  .Field<bool>("loggedIn")
                  .Field<std::optional<core::AccountInfo>>("account")
                  .Field<std::string>("status")
                  .Field<bool>("preparing")
                  .Field<bool>("refreshing")
                  .Field<std::string>("selected")
                  .Field<bool>("allForeign")
                  .List<Location>("locations")
                  .Field<bool>("hasOwn")
                  .Field<std::int64_t>("unread")
                  .Field<std::optional<core::AppRelease>>("update")
                  .Field<bool>("updating")
                  .Field<bool>("admin")
                  .Field<bool>("portable")
                  .Field<bool>("autoConnect")
                  .Field<std::string>("platform")
                  .Field<std::string>("support")
                  .Field<bool>("shop")
                  .Field<bool>("vpnGate"))
      .Record(Record("LoginResult")
                  .Omittable<app::View>("view")
                  .Omittable<std::vector<std::string>>("inUse")
                  .Omittable<std::string>("error"))
      .Record(Record("AppChoice").Field<std::string>("name").Field<std::string>("choice").Field<std::string>("auto"))
      .Record(Record("UsageDay").Field<std::string>("day").Field<std::int64_t>("bytes"))
      .Record(Record("UsageView").Field<std::optional<std::vector<core::UsageDay>>>("days").Omittable<std::string>(
          "error"))
      .Record(Record("LocationPing").Field<std::string>("name").Field<std::int64_t>("ms"))
      .Record(Record("StoredMessage")
                  .Field<std::int64_t>("id")
                  .Field<std::string>("title")
                  .Field<std::string>("body")
                  .Field<std::int64_t>("created_at")
                  .Field<bool>("read"));
  return b;
}

}  // namespace calvimere::app
