// The App's life around the window: start-up, the close question, the second start, and the background checks.
#include <algorithm>
#include <string>
#include <utility>

#include "app/app.h"

namespace calvimere::app {

void App::startup(std::shared_ptr<WindowContext> ctx) {
  {
    std::lock_guard lock(ctxMu_);
    ctx_ = ctx;
  }
  (void)opts_.desktop.cleanupOldVersion();
  hooked_ = true;
  engine_.SetOnStatus([this](const engine::Status&, const std::optional<base::Error>&) { emit(); });
  core_.OnServerListChange([this] {
    emit();
    if (!running()) return;
    // A re-apply that may be due but cannot be decided is reported as the re-apply's own failure would be.
    auto st = core_.RecentState();
    if (!st) {
      showError(std::string(couldNotConnect) + st.error().text());
    } else if (!st->Token.empty()) {
      reapply();
    }
  });
  if (opts_.runBackground) spawn([this] { background(); });

  auto st = core_.RecentState();
  const bool autostart = hasArg("--autostart");
  const bool reconnect = hasArg("--reconnect");
  if (!st && (autostart || reconnect)) {
    // Whether to connect is not guessed: the connect that may be due fails as it would have.
    showError(std::string(couldNotConnect) + st.error().text());
  } else if (st && ((autostart && st->ConnectOnStart) || (reconnect && st->WasConnected))) {
    spawn([this] {
      if (auto r = Connect(); !r) showError(r.error().text());
    });
  }
  if (autostart && ctx) ctx->Minimise();
}

bool App::beforeClose(const std::shared_ptr<WindowContext>& ctx) {
  if (quitting_.load()) {
    engine_.Stop();
    return false;
  }
  if (running()) {
    base::Result<std::string> answer = base::Error::New("no window");
    if (ctx) {
      answer = ctx->Ask({.title = "Calvimere VPN",
                         .message = "The VPN is connected. Quit Calvimere VPN and disconnect?\n\n"
                                    "Choose No to keep it running in the taskbar.",
                         .buttons = {"Yes", "No"},
                         .defaultButton = "No",
                         .cancelButton = "No"});
    }
    if (answer && (*answer == "Yes" || *answer == "Ok")) {
      shutdownVPN(true);
      return false;
    }
    if (ctx) ctx->Minimise();
    return true;
  }
  shutdownVPN(false);
  return false;
}

void App::secondStart() {
  if (const std::shared_ptr<WindowContext> ctx = context()) {
    ctx->Unminimise();
    ctx->Show();
  }
}

void App::shutdownVPN(bool remember) {
  (void)core_.UpdateState([&](core::State& st) { st.WasConnected = remember && running(); });
  engine_.Stop();
}

void App::background() {
  const auto now = [this] { return opts_.now ? opts_.now() : Clock::now(); };
  const auto sleepUntil = [this](Clock::time_point t) {
    return opts_.sleepUntil ? opts_.sleepUntil(t) : !life_.WaitUntil(t);
  };
  if (life_.Done()) return;
  checkEverything();
  Clock::time_point last = now();
  // A ticker from here on: ticks every `tick`; of the ticks that fall while a check runs one waits, the rest are
  // dropped.
  Clock::time_point next = last + opts_.tick;
  bool queued = false;
  for (;;) {
    if (!sleepUntil(queued ? now() : next)) return;
    if (!queued) next += opts_.tick;
    queued = false;
    const Clock::time_point t = now();
    const Clock::duration interval = running() ? opts_.runningInterval : opts_.idleInterval;
    if (t - last < interval) continue;
    last = t;
    checkEverything();
    const Clock::time_point after = now();
    if (next <= after) {
      queued = true;
      while (next <= after) next += opts_.tick;
    }
  }
}

void App::checkEverything() {
  const base::Context ctx = life_.WithTimeout(opts_.checkLimit);
  (void)core_.RefreshServerList(ctx, false);
  // Settings that could not be read (and none kept) say nothing of a login: the account steps wait for the next check.
  if (auto st = core_.RecentState(); !st || st->Token.empty()) {
    emit();
    ctx.Cancel();
    return;
  }
  const core::AccountRefresh account = core_.RefreshAccount(ctx);
  if (account.result == "logged_out") {
    loggedOut();
    ctx.Cancel();
    return;
  }
  if (account.codeChanged && running()) reapply();

  if (auto messages = core_.CheckMessages(ctx)) {
    for (const core::Message& m : *messages) {
      opts_.desktop.notify(m.Title.empty() ? std::string("Calvimere VPN") : m.Title, m.Body);
    }
  }

  if (auto latest = core_.LatestApp(ctx)) {
    {
      std::lock_guard lock(mu_);
      update_ = *latest ? std::make_shared<const core::AppRelease>(**latest) : nullptr;
    }
    if (*latest) {
      const core::AppRelease& release = **latest;
      // Decided on the settings read now: the notice is recorded by a write of them.
      auto now = core_.State();
      if (now && release.VersionCode > now->NotifiedVersion) {
        opts_.desktop.notify("Update available: " + release.VersionName, "Open Calvimere VPN and click Update.");
        // Only grows, also when two checks overlap.
        (void)core_.UpdateState(
            [&](core::State& st) { st.NotifiedVersion = std::max(st.NotifiedVersion, release.VersionCode); });
      }
    }
  }
  ctx.Cancel();
  emit();
}

}  // namespace calvimere::app
