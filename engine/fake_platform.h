// A scripted stand-in for the proxy engine and a collector of status reports, for the tests of `Engine`: the fake
// records every call in order, how many instances hold the tunnel at once, and can make calls fail or block.
//
//   auto fake = std::make_shared<test::FakePlatform>(script);
//   ... drive an Engine over it ...
//   fake->ReleaseAndDrain();   // lets blocked calls go and waits for them
#pragma once

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/platform.h"

namespace calvimere::engine::test {

using namespace std::chrono_literals;

struct Script {
  std::optional<base::Error> decodeErr, createErr, startErr;
  bool blockStart = false;  // Start waits until its instance is closed or the fake is released
  bool blockClose = false;  // Close waits until the fake is released
  std::optional<LogOptions> docLog;
};

// A scripted engine that records every call in order and how many instances hold the tunnel at once.
class FakePlatform : public Platform {
 public:
  FakePlatform() = default;
  explicit FakePlatform(Script s) : script_(std::move(s)) {}

  base::Context BaseContext() override { return base::Context::Background(); }

  base::Result<std::unique_ptr<Options>> Decode(const base::Context&, std::string_view config) override {
    record("decode " + std::string(config));
    if (script_.decodeErr) return *script_.decodeErr;
    auto o = std::make_unique<Options>();
    o->log = script_.docLog;
    return o;
  }

  base::Result<std::shared_ptr<Instance>> Create(const base::Context& ctx, std::unique_ptr<Options> o) override;

  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }
  std::vector<base::Context> Contexts() {
    std::lock_guard<std::mutex> lock(mu_);
    return contexts_;
  }
  std::vector<LogOptions> Logs() {
    std::lock_guard<std::mutex> lock(mu_);
    return logs_;
  }
  int Live() {
    std::lock_guard<std::mutex> lock(mu_);
    return live_;
  }
  int MostLive() {
    std::lock_guard<std::mutex> lock(mu_);
    return mostLive_;
  }
  // Lets every blocked call go and waits until no call of an instance runs any more.
  void ReleaseAndDrain() {
    std::unique_lock<std::mutex> lock(mu_);
    released_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return inFlight_ == 0; });
  }

 private:
  friend class FakeInstance;
  void record(std::string e) {
    std::lock_guard<std::mutex> lock(mu_);
    events_.push_back(std::move(e));
  }

  Script script_;  // fixed once made
  std::mutex mu_;
  std::condition_variable changed_;
  bool released_ = false;
  std::vector<std::string> events_;
  std::vector<base::Context> contexts_;
  std::vector<LogOptions> logs_;
  int created_ = 0, live_ = 0, mostLive_ = 0, inFlight_ = 0;
};

class FakeInstance : public Instance {
 public:
  FakeInstance(FakePlatform* p, int id) : p_(p), id_(id) {}

  base::Result<void> Start() override {
    std::unique_lock<std::mutex> lock(p_->mu_);
    enter("start");
    if (p_->script_.blockStart) p_->changed_.wait(lock, [this] { return closed_ || p_->released_; });
    base::Result<void> r = base::Ok();
    if (p_->script_.startErr) {
      r = *p_->script_.startErr;
    } else if (closed_) {
      r = base::Error::New("closed");
    } else {
      holds_ = true;
      p_->mostLive_ = std::max(p_->mostLive_, ++p_->live_);
    }
    leave();
    return r;
  }

  void Close() override {
    std::unique_lock<std::mutex> lock(p_->mu_);
    // The tunnel is released first, as a real engine's close does before anything that may fail.
    closed_ = true;
    if (holds_) --p_->live_;
    holds_ = false;
    p_->changed_.notify_all();
    enter("close");
    if (p_->script_.blockClose) p_->changed_.wait(lock, [this] { return p_->released_; });
    leave();
  }

 private:
  // Both run under p_->mu_.
  void enter(const std::string& what) {
    p_->events_.push_back(what + " " + std::to_string(id_));  // may find no memory: then nothing is in flight
    ++p_->inFlight_;
  }
  void leave() {
    --p_->inFlight_;
    p_->changed_.notify_all();
  }

  FakePlatform* p_;
  const int id_;
  bool closed_ = false;  // guarded by p_->mu_
  bool holds_ = false;   // guarded by p_->mu_
};

inline base::Result<std::shared_ptr<Instance>> FakePlatform::Create(const base::Context& ctx, std::unique_ptr<Options> o) {
  std::lock_guard<std::mutex> lock(mu_);
  const int id = ++created_;
  events_.push_back("create " + std::to_string(id));
  contexts_.push_back(ctx);
  logs_.push_back(o->log.value_or(LogOptions{}));
  if (script_.createErr) return *script_.createErr;
  if (o->log && !o->log->output.empty()) std::ofstream(o->log->output, std::ios::app) << "run " << id << "\n";
  return std::shared_ptr<Instance>(std::make_shared<FakeInstance>(this, id));
}

// Collects OnStatus reports, which arrive on threads of their own in no fixed order.
class Recorder : public std::enable_shared_from_this<Recorder> {
 public:
  struct Report {
    Status status;
    std::string err;  // "-" for none
  };
  StatusCallback Callback() {
    // The reports may arrive after the test has looked: they keep the recorder alive.
    return [self = shared_from_this()](const Status& s, const std::optional<base::Error>& e) {
      std::lock_guard<std::mutex> lock(self->mu_);
      self->reports_.push_back({s, e ? e->text() : "-"});
      self->cv_.notify_all();
    };
  }
  // Waits for `n` reports and then a little longer, so that a stray extra one shows.
  std::vector<Report> Wait(std::size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, 5s, [&] { return reports_.size() >= n; });
    cv_.wait_for(lock, 50ms, [&] { return reports_.size() > n; });
    return reports_;
  }
  // How many reports carry each status.
  std::map<Status, int> Counts(std::size_t n) {
    std::map<Status, int> c;
    for (const Report& r : Wait(n)) ++c[r.status];
    return c;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Report> reports_;
};

}  // namespace calvimere::engine::test
