/*
 * Turns the configured level name into a minimum LogLevel, opens the output file (or keeps
 * standard error), and writes each event as one line: optional local time stamp, optional coloured
 * level name, the text, a newline. Open decides the descriptor and whether the log owns it; the
 * destructor closes only a descriptor that Open opened, never standard error. Write filters and
 * formats without the lock and takes the mutex only around the write itself.
 */
#include "engine/enginelog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>

#include "base/files.h"
#include "base/oserror.h"

namespace calvimere::engine {
namespace {

// Any name not listed, including the empty one, becomes info: "verbose" gives info, and "warning"
// is taken as warn.
LogLevel levelOf(std::string_view s) {
  if (s == "trace") return LogLevel::trace;
  if (s == "debug") return LogLevel::debug;
  if (s == "warn" || s == "warning") return LogLevel::warn;
  if (s == "error") return LogLevel::error;
  if (s == "fatal") return LogLevel::fatal;
  if (s == "panic") return LogLevel::panic;
  return LogLevel::info;
}

std::string_view nameOf(LogLevel l) {
  switch (l) {
    case LogLevel::trace:
      return "TRACE";
    case LogLevel::debug:
      return "DEBUG";
    case LogLevel::info:
      return "INFO";
    case LogLevel::warn:
      return "WARN";
    case LogLevel::error:
      return "ERROR";
    case LogLevel::fatal:
      return "FATAL";
    case LogLevel::panic:
      return "PANIC";
  }
  // Reached only for a value outside the enumerators.
  return "INFO";
}

// Trace and debug are white, info cyan, warn yellow, and every higher level red; Write resets the
// colour after the name.
std::string_view colorOf(LogLevel l) {
  switch (l) {
    case LogLevel::trace:
    case LogLevel::debug:
      return "\x1b[37m";
    case LogLevel::info:
      return "\x1b[36m";
    case LogLevel::warn:
      return "\x1b[33m";
    default:
      return "\x1b[31m";
  }
}

}  // namespace

base::Result<std::unique_ptr<EngineLog>> EngineLog::Open(const LogOptions& opts) {
  int fd = STDERR_FILENO;
  bool owns = false;
  // A disabled log opens no file and keeps standard error unowned.
  if (!opts.disabled && !opts.output.empty()) {
    fd = ::open(opts.output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return base::PathError("open", opts.output, errno);
    owns = true;
  }
  return std::unique_ptr<EngineLog>(new EngineLog(fd, owns, opts, levelOf(opts.level)));
}

EngineLog::EngineLog(int fd, bool ownsFd, const LogOptions& opts, LogLevel min)
    : fd_(fd),
      ownsFd_(ownsFd),
      disabled_(opts.disabled),
      timestamp_(opts.timestamp),
      color_(!opts.disableColor),
      min_(min) {}

EngineLog::~EngineLog() {
  if (ownsFd_) ::close(fd_);
}

void EngineLog::Write(LogLevel level, std::string_view text) {
  // Relies on the enum's declared order: with the minimum at info, debug and trace are dropped.
  if (disabled_ || level < min_) return;
  std::string line;
  if (timestamp_) {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    char buf[64];
    // strftime returns 0 when the text does not fit, and then the line simply has no stamp.
    if (::localtime_r(&now, &tm) != nullptr && std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S ", &tm) > 0) {
      line += buf;
    }
  }
  if (color_) line += colorOf(level);
  line += nameOf(level);
  if (color_) line += "\x1b[0m";
  line += ' ';
  line += text;
  line += '\n';
  std::lock_guard<std::mutex> lock(mu_);
  // A log that cannot be written is not worth failing the tunnel for.
  (void)base::WriteAll(fd_, line, "");
}

}  // namespace calvimere::engine
