/*
 * Builds the desktop core on its data folder and forwards most calls to the parts it owns: the
 * settings store, the server-list holder, the account client and the catalog store. Every reading
 * of remote settings goes through AppConfig, which takes the holder's current list, so the VPN
 * Gate switch and the catalog's address follow whichever list is installed at the time of the
 * call. Background work started through spawn runs under life_, which the destructor cancels and
 * then waits out before any member is destroyed.
 */
#include "core/core.h"

#include <algorithm>
#include <system_error>

#include "base/path.h"
#include "base/files.h"
#include "core/report.h"

namespace calvimere::core {

// The initializers run in member order, and that order matters: list_ reads env_ and options_, and
// account_ takes *list_. The catalog's address callback captures this and calls AppConfig on each
// use, so it reads the list in force at that moment, not the one present at construction.
Core::Core(core::Env env, CoreOptions options)
    : env_(std::move(env)),
      options_(std::move(options)),
      store_(base::JoinPath({env_.DataDir, "settings.json"})),
      list_(newServerList(env_.DataDir, options_.list)),
      account_(std::make_unique<accountClient>(*list_, env_.UserAgent(), options_.account)),
      catalog_(std::make_unique<catalogStore>(
          base::JoinPath({env_.DataDir, "catalog.json"}), [this] { return AppConfig().VPNGateAPI; },
          options_.catalog)) {}

// The folder is made before the constructor runs, so the store and the list open their files
// inside a folder that exists. On failure the error is returned and no Core is made. The
// constructor is private, so plain new is used here.
base::Result<std::unique_ptr<Core>> Core::New(core::Env env, CoreOptions options) {
  if (auto r = base::MakeDirs(env.DataDir); !r) return r.error();
  return std::unique_ptr<Core>(new Core(std::move(env), std::move(options)));
}

Core::~Core() {
  // Cancelling first ends each running task's context at once; without it the wait could last as
  // long as a task's own limit, which is up to 30 s by default.
  life_.Cancel();
  waitForTasks();
}

void Core::spawn(std::chrono::milliseconds limit, std::function<void(const base::Context&)> task) {
  // The context comes from life_, so it ends at whichever comes first: the limit or the core's
  // destruction.
  const base::Context ctx = life_.WithTimeout(limit);
  // With no thread to be had the notice is dropped: background notices are best effort, and the caller must not
  // wait for one.
  (void)tasks_.Start([ctx, task = std::move(task)] { task(ctx); });
}

void Core::waitForTasks() { tasks_.Wait(); }

void Core::OnServerListChange(std::function<void()> f) { list_->setOnChange(std::move(f)); }

base::Result<core::State> Core::State() { return store_.Read(); }

base::Result<core::State> Core::RecentState() { return store_.Recent(); }

store::Updated Core::UpdateState(const std::function<void(core::State&)>& change) { return store_.Update(change); }

std::shared_ptr<const ServerListData> Core::ServerList() const { return list_->Current(); }

core::AppConfig Core::AppConfig() const { return list_->Current()->Config.WithDefaults(); }

std::shared_ptr<const std::vector<OwnServer>> Core::OwnServers() const { return list_->Servers(); }

bool Core::RefreshServerList(const base::Context& ctx, bool force) { return list_->Refresh(ctx, *account_, force); }

// The code and token are kept only in st.AccessCode and st.Token, never copied into st.Account.
// With AccessCode "A": info.Code "" keeps "A" and returns false, while info.Code "B" stores "B"
// and returns true.
bool applyAccount(State& st, std::string_view token, const AccountInfo& info) {
  const std::string before = st.AccessCode;
  st.Token = std::string(token);
  AccountInfo stored = info;
  stored.Code.clear();
  stored.Token.clear();
  st.Account = std::move(stored);
  if (!info.Code.empty()) st.AccessCode = info.Code;
  return st.AccessCode != before;
}

Core::SavedAccount Core::saveAccount(std::string_view token, const AccountInfo& info) {
  bool changed = false;
  // changed holds what the change reported even when the write fails, as the failed-flush test
  // expects.
  auto u = store_.Update([&](core::State& st) { changed = applyAccount(st, token, info); });
  return {.codeChanged = changed, .stored = std::move(u.result)};
}

std::vector<LocationPing> Core::LocationPings(const base::Context& ctx) {
  // The shared pointer keeps this list alive for the whole measurement, even if a newer list is
  // installed meanwhile.
  const auto locations = list_->Servers();
  return measureLocations(ctx, *locations, msgMu_, options_.routeTestLimit, options_.measure);
}

std::string Core::DiagnosticReport(const base::Context& ctx, bool running, std::string_view language) {
  const std::shared_ptr<const ServerListData> current = list_->Current();
  ReportFacts f{.env = env_,
                .now = options_.wallClock ? options_.wallClock() : std::chrono::system_clock::now(),
                .language = std::string(language),
                .running = running,
                .state = RecentState(),
                .listVersion = current->Version,
                .links = static_cast<std::int64_t>(current->Links.size()),
                .accountServers = static_cast<std::int64_t>(account_->endpoints().size())};
  std::vector<LocationPing> pings;
  // While connected, the route test is skipped and pings stays empty, so the report says the test
  // was skipped.
  if (!running) pings = LocationPings(ctx);
  return formatReport(f, pings);
}

core::Catalog Core::Catalog() {
  // When the switch is off, the catalog store is never touched.
  if (!AppConfig().VPNGateOn()) return {};
  return catalog_->Load();
}

CatalogAnswer Core::RefreshCatalog(const base::Context& ctx, std::chrono::milliseconds maxAge) {
  if (!AppConfig().VPNGateOn()) return {};
  return catalog_->Refresh(ctx, maxAge);
}

}  // namespace calvimere::core
