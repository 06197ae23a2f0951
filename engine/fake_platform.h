// A scripted stand-in for the proxy engine, for the tests of `Engine` and of the helper that drives one, and a
// collector of status reports: the fake records every call in order, how many instances hold the tunnel and how many
// starts run at once, and can make calls fail, take their time or block.
//
//   auto fake = std::make_shared<test::FakePlatform>(script);
//   ... drive an Engine over it ...
//   fake->Rescript([](test::Script& s) { s.startDelay = 300ms; });  // for the calls to come
//   fake->Calls("decode");     // the text of each decode, in order
//   fake->ReleaseAndDrain();   // lets blocked calls go and waits for them
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/json.h"
#include "engine/engine.h"
#include "engine/platform.h"

namespace calvimere::engine::test {

using namespace std::chrono_literals;

struct Script {
  std::optional<base::Error> decodeErr, createErr, startErr;
  bool onlyJSON = false;                    // Decode refuses text that is not JSON, as a real decoder does
  std::chrono::milliseconds startDelay{0};  // each start takes this long, its instance's lock let go meanwhile
  bool blockStart = false;  // Start waits until its instance is closed or the fake is released
  bool blockClose = false;  // Close waits until the fake is released
  std::optional<LogOptions> docLog;
};

// A scripted engine that records every call in order, how many instances hold the tunnel and how many starts run at
// once. Made with std::make_shared: its instances share it, so a start left running in the background may outlive
// the test's own reference.
class FakePlatform : public Platform, public std::enable_shared_from_this<FakePlatform> {
 public:
  FakePlatform() = default;
  explicit FakePlatform(Script s) : script_(std::move(s)) {}

  base::Context BaseContext() override { return base::Context::Background(); }

  base::Result<std::unique_ptr<Options>> Decode(const base::Context&, std::string_view config) override {
    std::lock_guard<std::mutex> lock(mu_);
    events_.push_back("decode " + std::string(config));
    if (script_.decodeErr) return *script_.decodeErr;
    // Checked without building a value, whose destruction would need memory of its own.
    if (script_.onlyJSON && !base::json::Value::accept(config)) return base::Error::New("decode config: not JSON");
    auto o = std::make_unique<Options>();
    o->log = script_.docLog;
    return o;
  }

  base::Result<std::shared_ptr<Instance>> Create(const base::Context& ctx, std::unique_ptr<Options> o) override;

  // Changes the script for the calls to come; the test is its one writer.
  void Rescript(const std::function<void(Script&)>& change) {
    Script s = read(script_);
    change(s);
    std::lock_guard<std::mutex> lock(mu_);
    script_ = std::move(s);
  }

  // Every call in order: "decode <text>", "create <n>", "start <n>", "close <n>", instances numbered from 1.
  std::vector<std::string> Events() { return read(events_); }
  // What each call of one kind ("decode", "create", "start" or "close") was given, in order.
  std::vector<std::string> Calls(std::string_view kind) {
    const std::string prefix = std::string(kind) + " ";
    std::vector<std::string> args;
    for (const std::string& e : Events()) {
      if (e.compare(0, prefix.size(), prefix) == 0) args.push_back(e.substr(prefix.size()));
    }
    return args;
  }
  std::vector<base::Context> Contexts() { return read(contexts_); }
  std::vector<LogOptions> Logs() { return read(logs_); }
  // Instances holding the tunnel now, and the most that ever did at once.
  int Live() { return read(live_); }
  int MostLive() { return read(mostLive_); }
  // Starts under way now, and the most that ever were at once.
  int Starting() { return read(starting_); }
  int MostStarting() { return read(mostStarting_); }
  // Lets every blocked call go and waits until no call of an instance runs any more.
  void ReleaseAndDrain() {
    std::unique_lock<std::mutex> lock(mu_);
    released_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return inFlight_ == 0; });
  }

 private:
  friend class FakeInstance;
  // A copy of a field, taken under the lock.
  template <class T>
  T read(const T& field) {
    std::lock_guard<std::mutex> lock(mu_);
    return field;
  }

  std::mutex mu_;
  Script script_;
  std::condition_variable changed_;
  bool released_ = false;
  std::vector<std::string> events_;
  std::vector<base::Context> contexts_;
  std::vector<LogOptions> logs_;
  int created_ = 0, live_ = 0, mostLive_ = 0, starting_ = 0, mostStarting_ = 0, inFlight_ = 0;
};

class FakeInstance : public Instance {
 public:
  FakeInstance(std::shared_ptr<FakePlatform> p, int id) : p_(std::move(p)), id_(id) {}

  base::Result<void> Start() override {
    std::unique_lock<std::mutex> lock(p_->mu_);
    enter("start");
    p_->mostStarting_ = std::max(p_->mostStarting_, ++p_->starting_);
    if (const auto delay = p_->script_.startDelay; delay > 0ms) {
      lock.unlock();
      std::this_thread::sleep_for(delay);
      lock.lock();
    }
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
    --p_->starting_;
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

  const std::shared_ptr<FakePlatform> p_;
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
  return std::shared_ptr<Instance>(std::make_shared<FakeInstance>(shared_from_this(), id));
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
