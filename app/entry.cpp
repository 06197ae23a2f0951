// The desktop program's entry: helper modes, the window shell's options, and the fatal error file.
#include "app/entry.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "base/encoding.h"
#include "base/files.h"
#include "base/path.h"
#include "helper/install.h"
#include "helper/server.h"
#include "platform/platform.h"

namespace calvimere::app {

namespace {

void printErr(const std::string& line) { std::fputs((line + "\n").c_str(), stderr); }

}  // namespace

std::int64_t versionNumberFromText(std::string_view text) {
  std::size_t end = !text.empty() && (text[0] == '+' || text[0] == '-') ? 1 : 0;
  while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
  return base::ParseInt(text.substr(0, end)).value_or(0);
}

bool runHelperIfAsked(std::string_view version, const std::vector<std::string>& argv) {
  if (argv.size() < 2) return false;
  const std::string& mode = argv[1];
  if (mode == "--helper") {
    std::int64_t owner = -1;
    if (argv.size() >= 4 && argv[2] == "--owner") owner = base::ParseInt(argv[3]).value_or(0);
    if (owner < 0) {
      printErr("usage: --helper --owner UID");
      std::exit(2);
    }
    if (auto served = helper::Serve(version, owner); !served) {
      printErr("helper: " + served.error().text());
      std::exit(1);
    }
    return true;
  }
  if (mode == "--install-helper") {
    const char* sudoUID = std::getenv("SUDO_UID");
    const std::optional<std::int64_t> uid = sudoUID != nullptr ? base::ParseInt(sudoUID) : std::nullopt;
    if (!uid) {
      printErr("run it with sudo from your own account: sudo " + argv[0] + " --install-helper");
      std::exit(2);
    }
    if (auto installed = helper::InstallAsRoot(*uid); !installed) {
      printErr("install: " + installed.error().text());
      std::exit(1);
    }
    std::fputs("The Calvimere VPN helper is set up. Open Calvimere VPN and click Connect.\n", stdout);
    std::fflush(stdout);
    return true;
  }
  return false;
}

std::string errorFileText(std::time_t when, std::string_view text) {
  std::tm local{};
  ::localtime_r(&when, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
  std::string out = stamp;
  // %z has no colon, and RFC 3339 writes a zero offset as "Z".
  long offset = local.tm_gmtoff;
  if (offset == 0) {
    out += "Z";
  } else {
    char zone[32];
    const char sign = offset < 0 ? '-' : '+';
    if (offset < 0) offset = -offset;
    std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", sign, offset / 3600, (offset / 60) % 60);
    out += zone;
  }
  out += " ";
  out += text;
  return out;
}

std::string errorFilePath() { return base::JoinPath({platform::TempDir(), "calvimere-vpn-error.txt"}); }

void fatal(const base::Error& err) {
  // First where it cannot be lost, then the file.
  printErr(err.text());
  std::fflush(stderr);
  const std::string text = errorFileText(std::time(nullptr), err.text());
  // The temporary folder is shared with other users: never follow a link planted under this name, never wait for a
  // FIFO's reader, and write only into a regular file of our own with no other name (a hard link would carry the
  // text into another file), truncated once it is known to be one.
  const int fd = ::open(errorFilePath().c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd >= 0) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == ::geteuid() &&
        ::ftruncate(fd, 0) == 0) {
      (void)::fchmod(fd, 0644);
      (void)base::WriteAll(fd, text, errorFilePath());  // a failure to write changes nothing
    }
    ::close(fd);
  }
  // The core's and the App's tasks may still run: end without running destructors under them.
  std::fflush(nullptr);
  std::_Exit(1);
}

}  // namespace calvimere::app
