#include "helper/client.h"

#include <sys/stat.h>

#include <cerrno>
#include <thread>
#include <utility>

#include "base/oserror.h"
#include "base/tasks.h"
#include "helper/install.h"
#include "helper/protocol.h"

namespace calvimere::helper {

using Clock = std::chrono::steady_clock;

Client::Client(std::string version, std::string workDir, Options opts)
    : version_(std::move(version)),
      workDir_(std::move(workDir)),
      opts_(std::move(opts)),
      pollCtx_(base::Context::Background().WithCancel()) {}

Client::~Client() {
  pollCtx_.Cancel();
  poller_.Wait();
}

std::unique_ptr<Client> NewClient(std::string version, std::string workDir, Options opts) {
  std::unique_ptr<Client> c(new Client(std::move(version), std::move(workDir), std::move(opts)));
  // Without a thread to poll on, the mirror follows this client's own requests only.
  (void)c->poller_.Start([raw = c.get()] { raw->poll(); });
  return c;
}

void Client::set(const engine::Status& s, const std::optional<base::Error>& err, std::optional<std::uint64_t> asked) {
  engine::StatusCallback cb;
  bool changed = false;
  {
    std::lock_guard lock(mu_);
    if (asked) {
      // A start or stop of this client is under way, or one has ended since the poll asked: its own answer sets the
      // mirror. Tested under the same lock as the store, so an older answer never overwrites a newer one.
      if (status_ == engine::statusStarting || status_ == engine::statusStopping || *asked != ownChanges_) return;
    } else {
      ++ownChanges_;
    }
    changed = s != status_ || err.has_value();
    status_ = s;
    cb = onStatus_;
  }
  // Each report runs in a task of its own, never under a lock (a start or stop holds callMu_ here); without a thread
  // for it the report is dropped and the mirror still moves.
  if (changed && cb) (void)base::StartDetached([cb = std::move(cb), s, err] { cb(s, err); });
}

std::uint64_t Client::ownChanges() {
  std::lock_guard lock(mu_);
  return ownChanges_;
}

void Client::poll() {
  while (!pollCtx_.WaitFor(opts_.pollInterval)) {
    const std::uint64_t asked = ownChanges();
    // No helper listens at all (no socket, or nobody behind it): no tunnel runs, whatever the mirror last read. A poll
    // that times out or gets a bad answer may meet a busy helper, so it changes nothing.
    struct stat st {};
    if (::stat(opts_.socketPath.c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) set(engine::statusStopped, std::nullopt, asked);
      continue;
    }
    auto r = call("status", "", opts_.statusLimit, opts_);
    if (!r) {
      if (base::HasErrno(r.error(), ECONNREFUSED) || base::HasErrno(r.error(), ENOENT)) {
        set(engine::statusStopped, std::nullopt, asked);
      }
      continue;
    }
    if (r->Status.empty()) continue;
    if (opts_.test.polled) opts_.test.polled(r->Status);
    set(r->Status, std::nullopt, asked);
  }
}

void Client::SetOnStatus(engine::StatusCallback cb) {
  std::lock_guard lock(mu_);
  onStatus_ = std::move(cb);
}

engine::Status Client::Status() {
  std::lock_guard lock(mu_);
  return status_;
}

base::Result<void> Client::Start(std::string_view config) {
  std::lock_guard call_lock(callMu_);
  set(engine::statusStarting, std::nullopt);
  if (auto r = ensure(); !r) {
    set(engine::statusStopped, r.error());
    return r.error();
  }
  auto r = call("start", config, opts_.startLimit, opts_);
  if (!r) {
    set(engine::statusStopped, r.error());
    return base::Error::Wrap("the VPN helper did not answer: ", r.error());
  }
  if (r->OK) {
    set(r->Status, std::nullopt);
    return base::Ok();
  }
  set(engine::statusStopped, std::nullopt);
  return base::Error::New(r->Error);
}

void Client::Stop() {
  std::lock_guard call_lock(callMu_);
  if (Status() == engine::statusStopped) return;
  set(engine::statusStopping, std::nullopt);
  auto r = call("stop", "", opts_.stopLimit, opts_);
  set(r ? r->Status : engine::statusStopped, std::nullopt);
}

std::string Client::Log(std::int64_t /*n*/) {
  auto r = call("log", "", opts_.logLimit, opts_);
  return r ? r->Log : std::string();
}

base::Result<void> Client::ensure() {
  if (auto r = call("version", "", opts_.versionLimit, opts_); r && r->Version == version_) return base::Ok();
  if (auto r = install(); !r) return r.error();
  const auto until = Clock::now() + opts_.installedWait;
  while (Clock::now() < until) {
    if (auto r = call("version", "", opts_.installedVersionLimit, opts_); r && r->Version == version_) {
      return base::Ok();
    }
    std::this_thread::sleep_for(opts_.installedRetryPause);
  }
  return base::Error::New("the VPN helper was installed but does not answer; restart the computer and try again");
}

base::Result<void> Client::install() { return helper::install(workDir_, opts_); }

}  // namespace calvimere::helper
