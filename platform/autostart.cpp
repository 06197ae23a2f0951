#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "base/files.h"
#include "base/oserror.h"
#include "base/path.h"
#include "platform/platform.h"

namespace calvimere::platform {

namespace {

constexpr std::string_view entryName = "calvimere-vpn.desktop";

std::string resolved(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return path;
  return buf;
}

}  // namespace

std::string autostartPath(const Options& o) {
  std::string config;
  if (auto dir = ConfigDir(o)) {
    config = *dir;
  } else {
    config = base::JoinPath({Getenv("HOME", o).value_or(""), ".config"});
  }
  return base::JoinPath({config, "autostart", entryName});
}

std::string desktopExecQuote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\' || c == '"' || c == '`' || c == '$') out += '\\';
    // "%" starts a field code ("%f", "%u", ...) even inside quotes; "%%" is a literal "%".
    if (c == '%') out += '%';
    out += c;
  }
  out += '"';
  return out;
}

base::Result<void> SetStartWithComputer(bool on, const Options& o) {
  const std::string path = autostartPath(o);
  // Without a home folder the path is relative to whatever folder we run in, where no desktop looks.
  const bool located = !path.empty() && path.front() == '/';
  if (!on) {
    if (!located) return base::Ok();
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::PathError("remove", path, errno);
    return base::Ok();
  }
  if (!located) return base::Error::New("no home folder for the start-at-login entry");
  // Inside an AppImage the running program lies in a mount that exists only while the image runs: name the image.
  std::string exe = AppImage(o);
  if (exe.empty()) {
    auto self = o.executablePath();
    if (!self) return self.error();
    exe = resolved(*self);
  }
  std::string text;
  text += "[Desktop Entry]\n";
  text += "Type=Application\n";
  text += "Name=Calvimere VPN\n";
  text += "Icon=calvimere-vpn\n";
  text += "Exec=" + desktopExecQuote(exe) + " --autostart\n";
  text += "X-GNOME-Autostart-enabled=true\n";
  if (auto r = base::MakeDirs(base::DirName(path), 0755); !r) return r;
  // Whole or not at all: a failed or killed write must not leave an empty entry while the switch reads on.
  return base::WriteFileAtomic(path, text, 0644);
}

bool StartsWithComputer(const Options& o) {
  const std::string path = autostartPath(o);
  struct stat st {};
  return !path.empty() && path.front() == '/' && ::stat(path.c_str(), &st) == 0;
}

}  // namespace calvimere::platform
