// The App record: construction, its tasks, the view model and the events.
#include "app/app.h"

#include <utility>

namespace calvimere::app {

namespace json = base::json;

json::Value toJSON(const Location& l) {
  json::Value v = json::Value::object();
  v["id"] = l.ID;
  v["name"] = l.Name;
  if (!l.Code.empty()) v["code"] = l.Code;
  v["own"] = l.Own;
  if (l.Servers != 0) v["servers"] = l.Servers;
  v["pingMs"] = l.PingMs;
  v["selected"] = l.Selected;
  return v;
}

json::Value toJSON(const View& view) {
  json::Value v = json::Value::object();
  v["version"] = view.Version;
  v["loggedIn"] = view.LoggedIn;
  v["account"] = view.Account ? core::accountToJSON(*view.Account) : json::Value(nullptr);
  v["status"] = view.Status;
  v["preparing"] = view.Preparing;
  v["refreshing"] = view.Refreshing;
  v["selected"] = view.Selected;
  v["allForeign"] = view.AllForeign;
  json::Value locations = json::Value::array();
  for (const Location& l : view.Locations) locations.push_back(toJSON(l));
  v["locations"] = std::move(locations);
  v["hasOwn"] = view.HasOwn;
  v["unread"] = view.Unread;
  v["update"] = view.Update ? core::toJSON(*view.Update) : json::Value(nullptr);
  v["updating"] = view.Updating;
  v["admin"] = view.Admin;
  v["portable"] = view.Portable;
  v["autoConnect"] = view.AutoConnect;
  v["platform"] = view.Platform;
  v["support"] = view.Support;
  v["shop"] = view.Shop;
  v["vpnGate"] = view.VPNGate;
  return v;
}

json::Value toJSON(const LoginResult& r) {
  json::Value v = json::Value::object();
  if (r.view) v["view"] = toJSON(*r.view);
  if (!r.inUse.empty()) {
    json::Value list = json::Value::array();
    for (const std::string& name : r.inUse) list.push_back(name);
    v["inUse"] = std::move(list);
  }
  if (!r.error.empty()) v["error"] = r.error;
  return v;
}

App::App(core::Core& core, helper::VPN& engine, std::vector<std::string> args, AppOptions options)
    : core_(core), engine_(engine), args_(std::move(args)), opts_(std::move(options)) {}

App::~App() {
  life_.Cancel();
  tasks_.Wait();
  // No task of ours runs any more, so nothing refreshes the list or reports a status while the hooks go.
  if (hooked_) {
    engine_.SetOnStatus({});
    core_.OnServerListChange({});
  }
}

std::shared_ptr<App> NewApp(core::Core& core, helper::VPN& engine, std::vector<std::string> args,
                            AppOptions options) {
  return std::make_shared<App>(core, engine, std::move(args), std::move(options));
}

void App::spawn(std::function<void()> work) {
  // With no thread to be had the work is dropped rather than ending the program.
  (void)tasks_.Start(std::move(work));
}

std::shared_ptr<WindowContext> App::context() {
  std::lock_guard lock(ctxMu_);
  return ctx_;
}

base::Result<app::View> App::View() {
  // Settings that could not be read are shown as this program last read or wrote them; with none, no view.
  auto stored = core_.RecentState();
  if (!stored) return stored.error();
  const core::State& st = *stored;
  app::View v;
  v.Version = core_.Env().Version;
  v.LoggedIn = !st.Token.empty();
  v.Account = st.Account;
  v.Selected = st.Selected;
  v.AllForeign = st.AllForeign;
  const auto own = core_.OwnServers();  // held: a refresh may install another list meanwhile
  for (const core::OwnServer& s : *own) {
    v.Locations.push_back({.ID = s.ID, .Name = s.Name, .Code = "", .Own = true, .Servers = 0, .PingMs = -1,
                           .Selected = s.ID == st.Selected});
  }
  v.HasOwn = !v.Locations.empty();
  for (const core::StoredMessage& m : core_.Inbox()) {
    if (!m.Read) ++v.Unread;
  }
  const core::AppConfig cfg = core_.AppConfig();
  v.Platform = core_.Env().Platform;
  v.Support = cfg.SupportEmail;
  v.Shop = cfg.ShopOn();
  v.VPNGate = cfg.VPNGateOn();

  std::lock_guard lock(mu_);
  v.Status = engine_.Status();
  v.Preparing = preparing_;
  v.Refreshing = refreshing_;
  if (update_) v.Update = *update_;
  v.Updating = updating_;
  v.Admin = opts_.desktop.isAdmin();
  v.Portable = opts_.desktop.portable();
  v.AutoConnect = st.ConnectOnStart && opts_.desktop.startsWithComputer();
  return v;
}

void App::emit() {
  const std::shared_ptr<WindowContext> ctx = context();
  if (!ctx) return;
  // Without a view to build the screens keep the last one they were sent.
  if (auto v = View()) ctx->Emit("view", toJSON(*v));
}

bool App::hasArg(std::string_view flag) const {
  for (const std::string& a : args_) {
    if (a == flag) return true;
  }
  return false;
}

bool App::running() {
  const engine::Status s = engine_.Status();
  return s == engine::statusStarted || s == engine::statusStarting;
}

void App::showError(const std::string& message) {
  if (const std::shared_ptr<WindowContext> ctx = context()) ctx->Emit("error", message);
}

void App::loggedOut() {
  engine_.Stop();
  emit();
}

}  // namespace calvimere::app
