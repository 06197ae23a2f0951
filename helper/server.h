// The privileged helper server: owns the one Engine and answers one JSON request per connection on a Unix socket that
// only the desktop user (and root) can open; an idle watchdog stops a tunnel whose desktop program has gone away.
//
//   if (auto r = helper::Serve(build::versionText, owner); !r) { std::fprintf(stderr, "helper: %s\n", ...); }
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string_view>

#include "base/result.h"
#include "engine/engine.h"
#include "helper/options.h"
#include "helper/protocol.h"

namespace calvimere::helper {

// The engine log's tail that a "log" request answers.
inline constexpr std::int64_t logTailBytes = 8192;
// The server's read buffer for a request; not a limit on the request's size.
inline constexpr std::size_t readBufferSize = 1 << 20;

// Runs the server for the life of the process (or until `opts.serveContext` ends); returns only with an error.
base::Result<void> Serve(std::string_view version, std::int64_t owner, const Options& opts = {});

// Carries out one request against the engine. "start" requests are serialised by `startMu`, taken before the
// engine's own lock.
response handle(const request& req, std::string_view version, engine::Engine& eng, std::mutex& startMu);

}  // namespace calvimere::helper
