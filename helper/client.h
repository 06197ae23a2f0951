// Client: the desktop program's side of the helper. It mirrors the helper's tunnel status (from its own answers and a
// poll every few seconds), reports every change through one callback, and makes sure a helper of its own version
// answers before each start, installing it when not.
//
//   std::unique_ptr<helper::Client> c = helper::NewClient(build::versionText, dataDir);
//   c->SetOnStatus(onStatus);
//   if (auto r = c->Start(config); !r) show(r.error().text());
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/tasks.h"
#include "helper/options.h"
#include "helper/vpn.h"

namespace calvimere::helper {

class Client final : public VPN {
 public:
  // Stops the poll task and waits for it (the program's one Client lives until exit; tests make and drop many).
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The helper's last 8192 bytes of engine log; `n` is not sent. Empty when the helper does not answer.
  std::string Log(std::int64_t n) override;
  void SetOnStatus(engine::StatusCallback cb) override;
  // Makes sure the helper answers with this client's version (installing it if needed), then asks it to start.
  base::Result<void> Start(std::string_view config) override;
  // The mirror; never asks the helper.
  engine::Status Status() override;
  // Asks the helper to stop unless the mirror reads "stopped".
  void Stop() override;

 private:
  friend std::unique_ptr<Client> NewClient(std::string version, std::string workDir, Options opts);
  Client(std::string version, std::string workDir, Options opts);

  // Updates the mirror and reports a change. An answer of the poll carries the count of this client's own changes
  // when it was asked (`asked`): it is dropped while a start or stop runs, and when one has moved the mirror since.
  void set(const engine::Status& s, const std::optional<base::Error>& err,
           std::optional<std::uint64_t> asked = std::nullopt);
  std::uint64_t ownChanges();
  void poll();
  base::Result<void> ensure();
  base::Result<void> install();

  const std::string version_;
  const std::string workDir_;
  const Options opts_;
  std::mutex mu_;  // guards status_ and onStatus_; taken after callMu_
  engine::Status status_ = engine::statusStopped;
  std::uint64_t ownChanges_ = 0;  // changes made by this client's own starts and stops
  engine::StatusCallback onStatus_;
  std::mutex callMu_;  // serialises Start and Stop, held across the version check, installation and request
  const base::Context pollCtx_;
  base::Tasks poller_;  // the poll task
};

// Makes the client with the mirror "stopped" and no callback, and starts polling at once.
std::unique_ptr<Client> NewClient(std::string version, std::string workDir, Options opts = {});

}  // namespace calvimere::helper
