// Test world of the App's program-choice, support and link commands: a real core on a temporary data folder whose
// service is a scripted HTTPS fake (core::test::CoreWorld), a fake tunnel, a recording window and fake desktop calls.
//
//   choicesWorld w;
//   w.world.InstallList(3);
//   w.desk->running = L({"firefox"});
//   auto apps = w.app->Apps();
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/app.h"
#include "base/json.h"
#include "core/core_fixture_test.h"

namespace calvimere::app::test {

using core::test::CoreWorld;

class fakeVPN : public helper::VPN {
 public:
  std::string Log(std::int64_t n) override {
    std::lock_guard lock(mu);
    logAsked.push_back(n);
    return log;
  }
  void SetOnStatus(engine::StatusCallback) override {}
  base::Result<void> Start(std::string_view config) override {
    std::lock_guard lock(mu);
    starts.emplace_back(config);
    status = engine::statusStarted;
    return base::Ok();
  }
  engine::Status Status() override {
    std::lock_guard lock(mu);
    return status;
  }
  void Stop() override {
    std::lock_guard lock(mu);
    status = engine::statusStopped;
  }

  std::mutex mu;
  engine::Status status = engine::statusStopped;
  std::string log;
  std::vector<std::int64_t> logAsked;
  std::vector<std::string> starts;
};

class recordingWindow : public WindowContext {
 public:
  void Emit(std::string_view name, const base::json::Value& value) override {
    std::lock_guard lock(mu);
    events.emplace_back(std::string(name), value);
  }
  base::Result<std::string> Ask(const shell::Question&) override { return base::Error::New("no dialogs here"); }
  void Minimise() override {}
  void Show() override {}
  void Unminimise() override {}
  void Quit() override {}

  std::vector<std::pair<std::string, base::json::Value>> take() {
    std::lock_guard lock(mu);
    return std::exchange(events, {});
  }
  std::size_t count() {
    std::lock_guard lock(mu);
    return events.size();
  }

  std::mutex mu;
  std::vector<std::pair<std::string, base::json::Value>> events;
};

// What the fake desktop was asked and answers.
struct desktopLog {
  std::mutex mu;
  std::vector<std::string> opened;
  std::optional<std::vector<std::string>> running;
  std::string self = "calvimere-vpn";
  bool entry = false;  // the start-at-login entry exists
  std::optional<std::string> entryFailure;
  int entryWrites = 0;
};

// A core on a temporary folder, a fake tunnel and an App whose desktop calls are recorded. `world` goes last.
struct choicesWorld {
  explicit choicesWorld(bool systemDesktop = false)
      : world([this](CoreWorld& w) {
          w.options.measure = [m = measured](const base::Context&, const std::string&, std::int64_t,
                                             std::chrono::milliseconds) {
            ++*m;
            return core::ConnectTime{.ms = 7, .ok = true};
          };
        }) {
    AppOptions o;
    if (!systemDesktop) {
      o.desktop.isAdmin = [] { return false; };
      o.desktop.portable = [] { return false; };
      o.desktop.startsWithComputer = [d = desk] {
        std::lock_guard lock(d->mu);
        return d->entry;
      };
      o.desktop.setStartWithComputer = [d = desk](bool on) -> base::Result<void> {
        std::lock_guard lock(d->mu);
        ++d->entryWrites;
        if (d->entryFailure) return base::Error::New(*d->entryFailure);
        d->entry = on;
        return base::Ok();
      };
      o.desktop.openURL = [d = desk](const std::string& address) -> base::Result<void> {
        std::lock_guard lock(d->mu);
        d->opened.push_back(address);
        return base::Ok();
      };
      o.desktop.runningPrograms = [d = desk] {
        std::lock_guard lock(d->mu);
        return d->running;
      };
      o.desktop.programBaseName = [d = desk] {
        std::lock_guard lock(d->mu);
        return d->self;
      };
    }
    o.desktop.notify = [](const std::string&, const std::string&) {};
    o.desktop.cleanupOldVersion = [] { return base::Result<void>(base::Ok()); };
    // The background loop runs one check and ends.
    o.sleepUntil = [](Clock::time_point) { return false; };
    app = NewApp(world.core(), vpn, {}, std::move(o));
  }
  ~choicesWorld() { app.reset(); }  // joins the App's tasks before the core goes

  core::Core& core() { return world.core(); }

  // Hands a window to the App and waits for the view that ends the first background check, so that the events
  // recorded afterwards are the command's own.
  void attachWindow() {
    app->startup(window);
    for (int i = 0; i < 6000 && window->count() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GT(window->count(), 0u);
    window->take();
  }

  // The remote settings in force, changed by `change`.
  void setConfig(const std::function<void(core::AppConfig&)>& change) {
    core::ServerListData list = *core().list().Current();
    change(list.Config);
    core().list().set(list);
  }

  void store(const std::function<void(core::State&)>& change) { ASSERT_TRUE(core().UpdateState(change).result); }

  std::vector<std::string> opened() {
    std::lock_guard lock(desk->mu);
    return desk->opened;
  }

  std::shared_ptr<std::atomic<int>> measured = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<desktopLog> desk = std::make_shared<desktopLog>();
  CoreWorld world;
  fakeVPN vpn;
  std::shared_ptr<recordingWindow> window = std::make_shared<recordingWindow>();
  std::shared_ptr<App> app;
};

using names_t = std::optional<std::vector<std::string>>;
inline names_t L(std::initializer_list<std::string> n) { return std::vector<std::string>(n); }
inline std::vector<std::string> names(const names_t& l) { return l.value_or(std::vector<std::string>{}); }
// Remote settings naming pages of the test's own.
inline void pages(core::AppConfig& c) {
  c.SupportEmail = "help@calvimere.example";
  c.Checkout = "https://shop.calvimere.example/buy";
  c.Devices = "https://calvimere.example/devices";
  c.Privacy = "https://calvimere.example/privacy";
  c.Website = "https://calvimere.example/";
}
}  // namespace calvimere::app::test
