// The built-in engine's own log: one line per event at or above the configured level, with an optional local time
// stamp and optional colour, appended to the output file (standard error when none is named).
//
//   auto log = engine::EngineLog::Open(options);   // LogOptions: level "info", output "/var/log/x/vpn.log"
//   (*log)->Write(engine::LogLevel::info, "tunnel tun-in up");   // "2025-01-02 15:04:05 INFO tunnel tun-in up"
#pragma once

#include <memory>
#include <mutex>
#include <string_view>

#include "base/result.h"
#include "engine/platform.h"

namespace calvimere::engine {

enum class LogLevel { trace, debug, info, warn, error, fatal, panic };

class EngineLog {
 public:
  // Opens the output for appending (O_NOFOLLOW, created with mode 0600). The level must be one the decoder accepts;
  // empty means "info".
  static base::Result<std::unique_ptr<EngineLog>> Open(const LogOptions& opts);
  ~EngineLog();
  EngineLog(const EngineLog&) = delete;
  EngineLog& operator=(const EngineLog&) = delete;

  void Write(LogLevel level, std::string_view text);

 private:
  EngineLog(int fd, bool ownsFd, const LogOptions& opts, LogLevel min);

  std::mutex mu_;
  const int fd_;
  const bool ownsFd_;
  const bool disabled_;
  const bool timestamp_;
  const bool color_;
  const LogLevel min_;
};

}  // namespace calvimere::engine
