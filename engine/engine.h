// Engine: runs one instance of the proxy/tunnel engine from a configuration text and reports the tunnel state.
// Lives only inside the privileged helper, which makes exactly one and drives it from socket requests.
//
//   engine::Engine e("/var/log/calvimere-vpn/vpn.log");
//   if (auto r = e.Start(configText); !r) report(r.error().text());
//   e.Status();   // "started"
//   e.Stop();
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"

namespace calvimere::engine {

// The tunnel state, written in lower case on the wire and in the view.
using Status = std::string;
inline const Status statusStopped = "stopped";
inline const Status statusStarting = "starting";
inline const Status statusStarted = "started";
inline const Status statusStopping = "stopping";

class Platform;   // the proxy engine itself (engine/platform.h)
class Instance;

using StatusCallback = std::function<void(const Status&, const std::optional<base::Error>&)>;

struct EngineOptions {
  std::chrono::steady_clock::duration startLimit = std::chrono::seconds(90);
  std::chrono::steady_clock::duration closeLimit = std::chrono::seconds(15);
  std::shared_ptr<Platform> platform;  // none: the built-in engine
};

class Engine {
 public:
  // `logFile` empty: the log output stays as the document sets it and Log answers empty.
  explicit Engine(std::string logFile, EngineOptions opts = {});
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // (Re)starts the tunnel with this configuration document. Whatever fails, memory included, the status is
  // "stopped" with nothing left running once it returns an error.
  base::Result<void> Start(std::string_view config);
  // Closes the running instance and records "stopped"; nothing when none runs. Never fails, also without memory.
  void Stop();
  Status status();
  // The last `n` bytes of the log file (empty when there is none).
  std::string Log(std::int64_t n) const;
  void SetOnStatus(StatusCallback cb);

 private:
  void setStatus(const Status& s, const std::optional<base::Error>& err) noexcept;
  void closeLocked() noexcept;

  std::mutex mu_;
  std::shared_ptr<Instance> instance_;
  std::optional<base::Context> cancel_;
  Status status_ = statusStopped;
  const std::string logFile_;
  StatusCallback onStatus_;
  EngineOptions opts_;
  const base::Error outOfMemory_;  // made at creation: a start that runs out of memory needs none to say so
};

// Rewords permission failures for the user; other errors come back unchanged.
base::Error friendly(const base::Error& err);
// Substring test folding only ASCII A-Z.
bool containsFold(std::string_view s, std::string_view needle);

}  // namespace calvimere::engine
