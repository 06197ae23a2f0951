// Stand-ins the desktop-program benches give an App: a tunnel that is never started and desktop functions that
// answer at once without touching the desktop.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "app/app.h"
#include "helper/vpn.h"

namespace calvimere::bench {

class StoppedVPN final : public helper::VPN {
 public:
  std::string Log(std::int64_t) override { return {}; }
  void SetOnStatus(engine::StatusCallback) override {}
  base::Result<void> Start(std::string_view) override { return base::Ok(); }
  engine::Status Status() override { return engine::statusStopped; }
  void Stop() override {}
};

inline app::Desktop stillDesktop() {
  app::Desktop d = app::SystemDesktop();
  d.isAdmin = [] { return false; };
  d.portable = [] { return false; };
  d.startsWithComputer = [] { return false; };
  return d;
}

}  // namespace calvimere::bench
