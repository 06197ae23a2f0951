#include "engine/engine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <new>
#include <utility>

#include "base/tasks.h"
#include "base/text.h"
#include "engine/builtin.h"
#include "engine/platform.h"

namespace calvimere::engine {
namespace {

// Holds the one result of a start task. The task never blocks on it, so it may finish long after nobody waits.
class StartSlot {
 public:
  void Put(base::Result<void> r) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!result_) result_.emplace(std::move(r));
    }
    cv_.notify_all();
  }
  std::optional<base::Result<void>> WaitFor(std::chrono::steady_clock::duration limit) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, limit, [this] { return result_.has_value(); });
    return result_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<base::Result<void>> result_;
};

// Tells when a close task has finished.
class DoneSignal {
 public:
  void Set() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
  }
  void WaitFor(std::chrono::steady_clock::duration limit) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, limit, [this] { return done_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
};

struct Reword {
  std::string_view needle;
  std::string_view text;
};

constexpr Reword rewords[] = {
    {"Access is denied", "Windows did not allow the VPN adapter. Start Calvimere VPN as administrator."},
    {"operation not permitted", "The VPN needs administrator rights. Start Calvimere VPN as administrator."},
    {"permission denied", "The VPN needs administrator rights. Start Calvimere VPN as administrator."},
};

// The engine's calls on an instance in tasks and cleanup paths, where nothing may escape: a start that finds no
// memory fails with `oom` (made beforehand, so that answering needs none), and a close that finds none has already
// released what it could.
base::Result<void> startInstance(Instance& inst, const base::Error& oom) noexcept {
  try {
    return inst.Start();
  } catch (const std::bad_alloc&) {
    return oom;
  }
}

void closeInstance(Instance& inst) noexcept {
  try {
    inst.Close();
  } catch (const std::bad_alloc&) {
  }
}

}  // namespace

Engine::Engine(std::string logFile, EngineOptions opts)
    : logFile_(std::move(logFile)),
      opts_(std::move(opts)),
      outOfMemory_(base::Error::New("the VPN could not start: out of memory")) {
  if (!opts_.platform) opts_.platform = std::make_shared<BuiltinPlatform>();
}

// Nothing in the program ends its Engine; one that goes away (in tests) still releases its tunnel.
Engine::~Engine() { Stop(); }

void Engine::setStatus(const Status& s, const std::optional<base::Error>& err) noexcept {
  status_ = s;  // the four values fit in the string itself: no allocation
  if (!onStatus_) return;
  // Never run under mu_: each report gets a thread of its own, and nothing waits for it. A report that finds no
  // memory is dropped; the status itself is recorded.
  try {
    (void)base::StartDetached([cb = onStatus_, s, err] { cb(s, err); });
  } catch (const std::bad_alloc&) {
  }
}

void Engine::closeLocked() noexcept {
  setStatus(statusStopping, std::nullopt);
  bool waited = false;
  try {
    auto done = std::make_shared<DoneSignal>();
    if (base::StartDetached([inst = instance_, done] {
          closeInstance(*inst);
          done->Set();
        })) {
      done->WaitFor(opts_.closeLimit);
      waited = true;
    }
  } catch (const std::bad_alloc&) {
  }
  // Without a task (no thread or no memory for one), the caller closes the tunnel itself.
  if (!waited) closeInstance(*instance_);
  if (cancel_) cancel_->Cancel();
  instance_.reset();
  cancel_.reset();
}

base::Result<void> Engine::Start(std::string_view config) {
  std::lock_guard<std::mutex> lock(mu_);
  if (instance_) closeLocked();
  setStatus(statusStarting, std::nullopt);
  // What this start made, given up again on every way out that is not a success.
  std::shared_ptr<Instance> inst;
  std::optional<base::Context> ctx;
  auto giveUp = [&](const std::optional<base::Error>& err) noexcept {
    if (inst) closeInstance(*inst);  // waits as long as a half-started instance needs
    if (ctx) ctx->Cancel();
    setStatus(statusStopped, err);
  };
  try {
    Platform& platform = *opts_.platform;
    const base::Context baseCtx = platform.BaseContext();
    auto options = platform.Decode(baseCtx, config);
    if (!options) {
      giveUp(options.error());
      return options.error();
    }
    std::optional<LogOptions>& log = (*options)->log;
    if (!log) log.emplace();
    log->disableColor = true;
    if (!logFile_.empty()) {
      ::unlink(logFile_.c_str());  // every start begins a new log; a missing file is fine
      log->output = logFile_;
    }

    ctx = baseCtx.WithCancel();
    auto created = platform.Create(*ctx, std::move(*options));
    if (!created) {
      giveUp(created.error());
      return created.error();
    }
    inst = std::move(*created);

    auto slot = std::make_shared<StartSlot>();
    std::optional<base::Result<void>> started;
    if (base::StartDetached([inst, slot, oom = outOfMemory_] { slot->Put(startInstance(*inst, oom)); })) {
      started = slot->WaitFor(opts_.startLimit);
      if (!started) started.emplace(base::Error::New("the VPN took too long to start"));
    } else {
      started.emplace(base::Error::New("the VPN could not start a task"));
    }
    if (!*started) {
      const base::Error err = started->error();
      giveUp(err);
      return friendly(err);
    }
    instance_ = std::move(inst);
    cancel_ = std::move(ctx);
    setStatus(statusStarted, std::nullopt);
    return base::Ok();
  } catch (const std::bad_alloc&) {
    // Out of memory anywhere in the start (the engine's own decoding included): nothing is left running.
    giveUp(outOfMemory_);
    return outOfMemory_;
  }
}

void Engine::Stop() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!instance_) return;
  closeLocked();
  setStatus(statusStopped, std::nullopt);
}

Status Engine::status() {
  std::lock_guard<std::mutex> lock(mu_);
  return status_;
}

std::string Engine::Log(std::int64_t n) const {
  if (logFile_.empty() || n < 0) return {};
  const int fd = ::open(logFile_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > n) {
    (void)::lseek(fd, st.st_size - static_cast<off_t>(n), SEEK_SET);
  }
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    out.append(buf, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return out;
}

void Engine::SetOnStatus(StatusCallback cb) {
  std::lock_guard<std::mutex> lock(mu_);
  onStatus_ = std::move(cb);
}

base::Error friendly(const base::Error& err) {
  for (const Reword& r : rewords) {
    if (containsFold(err.text(), r.needle)) {
      std::string text(r.text);
      text += " (";
      text += err.text();
      text += ")";
      return base::Error::New(std::move(text));
    }
  }
  return err;
}

bool containsFold(std::string_view s, std::string_view needle) { return base::ContainsFoldASCII(s, needle); }

}  // namespace calvimere::engine
