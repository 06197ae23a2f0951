// Account and connection commands: sign-up, login, approval, log-out, connect, disconnect and the choices that
// re-apply the configuration.
#include <string>
#include <utility>

#include "app/app.h"
#include "app/onexit.h"
#include "core/service/account_request.h"

namespace calvimere::app {

// On success the fresh view is returned and a full check starts in the background; if the view
// cannot be built, its error text is returned instead.
LoginResult App::loginResult(const base::Result<void>& err) {
  LoginResult r;
  if (err) {
    auto v = View();
    if (!v) {
      r.error = v.error().text();
      return r;
    }
    r.view = std::move(*v);
    spawn([this] { checkEverything(); });
    return r;
  }
  if (const auto* refusal = err.error().As<core::AccountError>()) {
    // A refusal that carries InUse returns that value in place of an error message.
    if (refusal->InUse) {
      r.inUse = *refusal->InUse;
    } else {
      r.error = refusal->Message;
    }
    return r;
  }
  // Any failure that is not a refusal from the service is reported as the offline text.
  r.error = std::string(offlineText);
  return r;
}

LoginResult App::SignUp(std::string email, std::string password) {
  const core::AccountAnswer a = core_.SignUp(life_, email, password);
  return loginResult(a.stored);
}

LoginResult App::LogIn(std::string email, std::string password, bool replaceOldest) {
  const core::AccountAnswer a = core_.LogIn(life_, email, password, replaceOldest);
  return loginResult(a.stored);
}

// A result of "offline", or settings that cannot be read after "done", give "offline"; an account
// still waiting gives "waiting"; every path sends a view.
std::string App::CheckApproval() {
  const core::AccountRefresh r = core_.RefreshAccount(life_);
  std::string answer = "approved";
  if (r.result == "offline") {
    answer = "offline";
  } else if (r.result == "done") {
    auto st = core_.RecentState();
    if (!st) {
      answer = "offline";
    } else if (st->Account && st->Account->Status == core::AccountWaiting) {
      answer = "waiting";
    }
  }
  emit();
  return answer;
}

base::Result<app::View> App::LogOut() {
  // The tunnel is stopped before the login is forgotten.
  engine_.Stop();
  if (auto forgot = core_.ForgetLogin(true); !forgot) return forgot.error();
  {
    std::lock_guard lock(mu_);
    // The stored update is cleared along with the login.
    update_.reset();
  }
  return View();
}

base::Result<void> App::Connect() {
  {
    std::lock_guard lock(mu_);
    // A Connect already preparing makes this call return at once; the onExit below clears the flag
    // and sends a view on every return path.
    if (preparing_) return base::Ok();
    preparing_ = true;
  }
  emit();
  const onExit done([this] {
    {
      std::lock_guard lock(mu_);
      preparing_ = false;
    }
    emit();
  });

  // The account is checked only when the user has servers of their own.
  if (!core_.OwnServers()->empty()) {
    const core::AccountRefresh r = core_.RefreshAccount(life_.WithTimeout(opts_.connectAccountLimit));
    if (r.result == "logged_out") {
      loggedOut();
      return base::Ok();
    }
    // Whether the plan allows a connect is not guessed from settings that could not be read.
    auto st = core_.State();
    if (!st) return base::Error::New(std::string(couldNotConnect) + st.error().text());
    if (st->Account && st->Account->Status != core::AccountActive) return base::Error::New(std::string(outOfPlan));
  }
  if (auto applied = apply(); !applied) {
    return base::Error::New(std::string(couldNotConnect) + applied.error().text());
  }
  (void)core_.UpdateState([](core::State& st) { st.WasConnected = true; });
  return base::Ok();
}

base::Result<void> App::apply() {
  // applyMu_ serialises building the configuration and starting the engine, so concurrent
  // re-applies run one after another.
  std::lock_guard lock(applyMu_);
  auto config = core_.Config("");
  if (!config) return config.error();
  return engine_.Start(*config);
}

// Runs in the background, so a failure is shown to the user instead of returned; a stopped tunnel
// is left alone.
void App::reapply() {
  if (!running()) return;
  if (auto applied = apply(); !applied) showError(std::string(couldNotConnect) + applied.error().text());
}

void App::Disconnect() {
  engine_.Stop();
  (void)core_.UpdateState([](core::State& st) { st.WasConnected = false; });
}

void App::Select(std::string id) {
  (void)core_.UpdateState([&](core::State& st) { st.Selected = id; });
  emit();
  spawn([this] { reapply(); });
}

void App::SetAllForeign(bool on) {
  (void)core_.UpdateState([&](core::State& st) { st.AllForeign = on; });
  emit();
  spawn([this] { reapply(); });
}

base::Result<void> App::RefreshServers() {
  // No refresh while the tunnel runs; otherwise refreshing_ is set with a view before the refresh
  // and cleared with another view afterwards, and the refresh result is ignored.
  if (running()) return base::Ok();
  {
    std::lock_guard lock(mu_);
    refreshing_ = true;
  }
  emit();
  const onExit done([this] {
    {
      std::lock_guard lock(mu_);
      refreshing_ = false;
    }
    emit();
  });
  (void)core_.RefreshServerList(life_.WithTimeout(opts_.refreshLimit), false);
  return base::Ok();
}

}  // namespace calvimere::app
