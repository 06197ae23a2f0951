// Options: every fixed path, time limit and interval of the helper server, its client and its installation, in one
// place. The defaults are the production values; tests point the paths at temporary folders and shorten the waits.
//
//   helper::Options o;
//   o.socketPath = tmp + "/helper.sock";
//   o.watchdogTick = std::chrono::milliseconds(50);
//   helper::Serve("1.0.0-1", 0, o);
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "engine/engine.h"

namespace calvimere::helper {

using Duration = std::chrono::steady_clock::duration;

struct Options {
  // Where the helper listens and the client connects.
  std::string socketPath = "/run/calvimere-vpn.sock";
  // The engine's log folder; the engine writes "vpn.log" in it.
  std::string logDir = "/var/log/calvimere-vpn";

  // Server: the watchdog looks every `watchdogTick` and stops a tunnel unseen for more than `idleLimit`.
  Duration watchdogTick = std::chrono::seconds(10);
  Duration idleLimit = std::chrono::seconds(60);
  // The engine the server makes (tests inject a fake engine platform here).
  engine::EngineOptions engine;
  // Ends the server when it is done (tests only; production serves for the life of the process).
  base::Context serveContext = base::Context::Background();
  // Accepting fails for want of descriptors or memory: the pause before trying again.
  Duration acceptRetryPause = std::chrono::milliseconds(100);
  // Connections whose requests have not been read whole (silent, or stalled half-way); beyond this many the one that
  // has gone longest without sending a byte is closed, so that such connections cannot hold every descriptor and
  // thread of the helper. Fewer where the descriptor or thread limits in force leave less room.
  std::size_t maxUnreadConnections = 64;
  // Writing an answer: a peer that does not read it is given up after this long.
  Duration answerLimit = std::chrono::seconds(5);

  // One exchange: the connection must be made within `connectLimit`.
  Duration connectLimit = std::chrono::seconds(3);

  // Client: the status poll and the limits of each request.
  Duration pollInterval = std::chrono::seconds(3);
  Duration statusLimit = std::chrono::seconds(5);
  Duration startLimit = std::chrono::seconds(120);
  Duration stopLimit = std::chrono::seconds(30);
  Duration logLimit = std::chrono::seconds(5);
  Duration versionLimit = std::chrono::seconds(5);
  // After an installation: each version try, the pause between tries and how long to keep trying.
  Duration installedVersionLimit = std::chrono::seconds(3);
  Duration installedRetryPause = std::chrono::milliseconds(500);
  Duration installedWait = std::chrono::seconds(20);

  // Installation: where the helper program and its unit go.
  std::string programPath = "/usr/local/lib/calvimere-vpn/calvimere-vpn-helper";
  std::string unitDir = "/etc/systemd/system";
  // The running program's file; empty means the one the system reports.
  std::string selfPath;

  // Seams for tests only; production leaves them empty.
  struct TestHooks {
    // Stands in for the start of each connection thread: false stands for a system without a thread to spare, and
    // `work` then never runs. Empty: a detached thread.
    std::function<bool(std::function<void()> work)> startThread;
    // Runs on the client's poll thread between reading a status and storing it. Empty: nothing.
    std::function<void(const std::string& status)> polled;
    // The watchdog's clock: when connections were last seen and how long ago that was. Empty: steady_clock::now.
    std::function<std::chrono::steady_clock::time_point()> now;
  };
  TestHooks test;
};

// The service name, which is also the unit file's name without ".service".
inline constexpr std::string_view serviceName = "calvimere-vpn-helper";

// The highest owner id accepted. 4294967295 is (uid_t)-1, for which chown changes nothing and still succeeds.
inline constexpr std::int64_t maxOwner = 4294967294;
// Refuses an owner user id outside 0..maxOwner with a clear error.
base::Result<void> checkOwner(std::int64_t owner);

}  // namespace calvimere::helper
