// VPN: the desktop program's handle on the tunnel. The helper client implements it by talking to the root helper;
// the program object drives the tunnel only through this interface.
//
//   std::unique_ptr<helper::VPN> vpn = helper::NewClient(version, dataDir);
//   vpn->SetOnStatus([](const engine::Status& s, const std::optional<base::Error>& err) { ... });
//   if (auto r = vpn->Start(config); !r) show(r.error().text());
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "engine/engine.h"

namespace calvimere::helper {

class VPN {
 public:
  virtual ~VPN() = default;

  // The tail of the engine log (up to `n` bytes as the implementation sees fit); empty when it cannot be had.
  virtual std::string Log(std::int64_t n) = 0;
  // Replaces the callback that hears every status change and every failure reported with a status.
  virtual void SetOnStatus(engine::StatusCallback cb) = 0;
  // Starts the tunnel with this configuration document, or restarts it when it already runs.
  virtual base::Result<void> Start(std::string_view config) = 0;
  // The current tunnel status, without waiting.
  virtual engine::Status Status() = 0;
  // Stops the tunnel; nothing when it is already stopped.
  virtual void Stop() = 0;
};

}  // namespace calvimere::helper
