// An App for tests: a real Core on a temporary data folder whose service is the scripted HTTPS fake on the loopback,
// a fake tunnel, a recording window and desktop functions that record instead of touching the desktop.
//
//   AppWorld w;
//   w.core.InstallList(2);                  // own locations exist
//   w.Make({"--autostart"});                // the App, with these command-line arguments
//   w.app->startup(w.window);
//   EXPECT_EQ(w.window->Count("view"), 1);
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/app.h"
#include "core/core_fixture_test.h"

namespace calvimere::app::test {

using namespace std::chrono_literals;
using testing::FakeReply;

// Waits up to five seconds for `done`.
inline bool eventually(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The tunnel: remembers every start and stop; a start may fail or wait until released.
class FakeVPN final : public helper::VPN {
 public:
  std::string Log(std::int64_t) override {
    auto l = lock();
    return log_;
  }
  void SetOnStatus(engine::StatusCallback cb) override {
    std::lock_guard l(mu_);
    cb_ = std::move(cb);
  }
  base::Result<void> Start(std::string_view config) override {
    std::unique_lock l(mu_);
    starts_.emplace_back(config);
    mostAtOnce_ = std::max(mostAtOnce_, ++inStart_);
    cv_.notify_all();
    cv_.wait(l, [&] { return !holdStart_; });
    if (startTakes_ > Clock::duration::zero()) {
      // Unlocked, so that an overlapping start would be seen.
      l.unlock();
      std::this_thread::sleep_for(startTakes_);
      l.lock();
    }
    --inStart_;
    if (startError_) return *startError_;
    status_ = engine::statusStarted;
    return base::Ok();
  }
  engine::Status Status() override {
    auto l = lock();
    return status_;
  }
  void Stop() override {
    std::lock_guard l(mu_);
    ++stops_;
    status_ = engine::statusStopped;
  }

  // Sets the status and reports it as the helper client would, on a task of its own.
  void Report(const engine::Status& s) {
    engine::StatusCallback cb;
    {
      std::lock_guard l(mu_);
      status_ = s;
      cb = cb_;
    }
    if (cb) std::thread([cb, s] { cb(s, std::nullopt); }).join();
  }
  void SetStatus(const engine::Status& s) {
    auto l = lock();
    status_ = s;
  }
  void FailStarts(std::optional<base::Error> e) {
    auto l = lock();
    startError_ = std::move(e);
  }
  void HoldStarts(bool hold) {
    std::lock_guard l(mu_);
    holdStart_ = hold;
    cv_.notify_all();
  }
  bool WaitForStarts(std::size_t n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, 5s, [&] { return starts_.size() >= n; });
  }
  std::vector<std::string> Starts() {
    auto l = lock();
    return starts_;
  }
  int Stops() {
    auto l = lock();
    return stops_;
  }
  bool HasCallback() {
    auto l = lock();
    return static_cast<bool>(cb_);
  }
  void StartsTake(Clock::duration d) {
    auto l = lock();
    startTakes_ = d;
  }
  // The most starts that were under way at one time.
  int MostStartsAtOnce() {
    auto l = lock();
    return mostAtOnce_;
  }

 private:
  std::unique_lock<std::mutex> lock() { return std::unique_lock(mu_); }
  std::mutex mu_;
  std::condition_variable cv_;
  engine::Status status_ = engine::statusStopped;
  engine::StatusCallback cb_;
  std::vector<std::string> starts_;
  int stops_ = 0;
  std::optional<base::Error> startError_;
  bool holdStart_ = false;
  Clock::duration startTakes_{};
  int inStart_ = 0;
  int mostAtOnce_ = 0;
  std::string log_;
};

// The window: records events, questions and requests; answers questions as told.
class FakeWindow final : public WindowContext {
 public:
  struct Event {
    std::string name;
    base::json::Value value;
  };
  void Emit(std::string_view name, const base::json::Value& value) override {
    std::function<void()> hook;
    {
      std::lock_guard l(mu_);
      events_.push_back({std::string(name), value});
      hook = onEmit;
    }
    if (hook) hook();
  }
  base::Result<std::string> Ask(const shell::Question& q) override {
    std::lock_guard l(mu_);
    questions_.push_back(q);
    return answer;
  }
  void Minimise() override {
    auto l = lock();
    ++minimised_;
  }
  void Show() override {
    auto l = lock();
    requests_.push_back("show");
  }
  void Unminimise() override {
    auto l = lock();
    requests_.push_back("unminimise");
  }
  void Quit() override {
    auto l = lock();
    ++quits_;
  }

  std::vector<Event> Events() {
    auto l = lock();
    return events_;
  }
  std::vector<base::json::Value> Values(const std::string& name) {
    std::lock_guard l(mu_);
    std::vector<base::json::Value> out;
    for (const Event& e : events_) {
      if (e.name == name) out.push_back(e.value);
    }
    return out;
  }
  std::size_t Count(const std::string& name) { return Values(name).size(); }
  std::vector<shell::Question> Questions() {
    auto l = lock();
    return questions_;
  }
  std::vector<std::string> Requests() {
    auto l = lock();
    return requests_;
  }
  int Minimised() {
    auto l = lock();
    return minimised_;
  }
  int Quits() {
    auto l = lock();
    return quits_;
  }

  base::Result<std::string> answer = std::string("No");  // set before the question comes
  std::function<void()> onEmit;                           // set before events come

 private:
  std::unique_lock<std::mutex> lock() { return std::unique_lock(mu_); }
  std::mutex mu_;
  std::vector<Event> events_;
  std::vector<shell::Question> questions_;
  std::vector<std::string> requests_;
  int minimised_ = 0;
  int quits_ = 0;
};

// What the fake desktop saw.
struct DesktopRecord {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> notes;  // title, body
  int cleanups = 0;
  int entryLooks = 0;
  bool entry = false;  // the start-at-login entry exists
  bool admin = false;
  bool portable = false;
  std::vector<std::pair<std::string, std::vector<std::string>>> replaced;  // file, args
  base::Result<void> replaceResult = base::Ok();
  base::Result<std::string> downloadPath = std::string();

  std::vector<std::pair<std::string, std::string>> Notes() {
    std::lock_guard l(mu);
    return notes;
  }
};

class AppWorld {
 public:
  explicit AppWorld(const std::function<void(core::test::CoreWorld&)>& adjust = {}) : core(adjust) {
    record->downloadPath = core.env.DataDir + "/.calvimere-vpn.update";
    auto r = record;
    options.desktop = Desktop{
        .cleanupOldVersion =
            [r] {
              std::lock_guard l(r->mu);
              ++r->cleanups;
              return base::Ok();
            },
        .notify =
            [r](const std::string& t, const std::string& b) {
              std::lock_guard l(r->mu);
              r->notes.emplace_back(t, b);
            },
        .isAdmin =
            [r] {
              std::lock_guard l(r->mu);
              return r->admin;
            },
        .portable =
            [r] {
              std::lock_guard l(r->mu);
              return r->portable;
            },
        .startsWithComputer =
            [r] {
              std::lock_guard l(r->mu);
              ++r->entryLooks;
              return r->entry;
            },
        .setStartWithComputer =
            [r](bool on) -> base::Result<void> {
              std::lock_guard l(r->mu);
              r->entry = on;
              return base::Ok();
            },
        .openURL = [](const std::string&) -> base::Result<void> { return base::Ok(); },
        .runningPrograms = [] { return std::optional<std::vector<std::string>>(); },
        .programBaseName = [] { return std::string("calvimere-vpn"); },
        .updateDownloadPath =
            [r] {
              std::lock_guard l(r->mu);
              return r->downloadPath;
            },
        .replaceAndRestart =
            [r](const std::string& file, const std::vector<std::string>& args) {
              std::lock_guard l(r->mu);
              r->replaced.emplace_back(file, args);
              return r->replaceResult;
            },
    };
  }
  ~AppWorld() { app.reset(); }  // its tasks end before the core and the tunnel go

  void Make(std::vector<std::string> args = {}) { app = NewApp(core.core(), vpn, std::move(args), options); }

  // A stored login whose account has this status.
  void LogIn(const std::string& status = "ACTIVE") {
    core.LogIn("tok");
    ASSERT_TRUE(core.core().UpdateState([&](core::State& s) { s.Account->Status = status; }).result);
  }
  core::State State() { return core.core().State().value(); }
  testing::FakeService& service() { return core.service(); }

  core::test::CoreWorld core;
  FakeVPN vpn;
  std::shared_ptr<FakeWindow> window = std::make_shared<FakeWindow>();
  std::shared_ptr<DesktopRecord> record = std::make_shared<DesktopRecord>();
  AppOptions options;
  std::shared_ptr<App> app;
};

}  // namespace calvimere::app::test
