// What the desktop program needs from the Linux desktop around it: the data folder and whether the copy is portable,
// the names of the device and the system, the start-at-login entry, notifications, opening addresses, the running
// programs and the environment for programs started from inside an AppImage. Plain functions without state.
//
//   core::Env env{.DataDir = platform::DataDir(), .OSName = platform::OSName(), .DeviceName = platform::DeviceName()};
//   platform::Notify("Calvimere VPN", "A new message arrived");
//   if (auto r = platform::SetStartWithComputer(true); !r) show(r.error().text());
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/process.h"
#include "base/result.h"

namespace calvimere::platform {

// Every fixed path and every fact read from the system, in one place; the defaults are the production values.
struct Options {
  // The process environment as "NAME=value" entries; none reads the process's own at each call. Programs that are
  // said to get "the desktop program's own environment" get this list when it is set.
  std::optional<std::vector<std::string>> environment{};
  // The running program's path as the system reports it (links not resolved).
  std::function<base::Result<std::string>()> executablePath = base::ExecutablePath;
  // The host name; none asks the system.
  std::optional<std::string> hostName{};
  std::string osReleasePath = "/etc/os-release";
  // Where each process's executable and command line are read ("PID/exe", "PID/cmdline").
  std::string procDir = "/proc";

  // The system-wide install and the files of the helper service that its update refreshes.
  std::string systemProgram = "/opt/calvimere-vpn/calvimere-vpn";
  std::string helperUnit = "/etc/systemd/system/calvimere-vpn-helper.service";
  std::string helperProgram = "/usr/local/lib/calvimere-vpn/calvimere-vpn-helper";
  // The process whose end the restart loop waits for; 0 is this process.
  pid_t waitForPid = 0;
};

// The value of `name` in the options' environment, or none.
std::optional<std::string> Getenv(std::string_view name, const Options& o = {});
// $TMPDIR, or "/tmp" when that is empty.
std::string TempDir(const Options& o = {});
// $XDG_CONFIG_HOME when absolute, else $HOME/.config; none when XDG_CONFIG_HOME is relative or neither is set.
std::optional<std::string> ConfigDir(const Options& o = {});
// "calvimere-vpn-update" in the temporary folder.
std::string UpdateDir(const Options& o = {});

// $APPIMAGE when $APPDIR is not empty, else "".
std::string AppImage(const Options& o = {});
// The environment for programs started outside the AppImage: saved "CALVIMERE_HOST_" values restored ("__unset__"
// drops the variable), the AppImage's own variables dropped and its folder taken out of ':' lists. None outside an
// AppImage.
std::optional<std::vector<std::string>> hostEnv(const Options& o = {});

// "data" beside the program when that folder exists, else "Calvimere VPN" in the configuration folder, else in the
// temporary folder. Never fails.
std::string DataDir(const Options& o = {});
// DataDir, for the start: in the temporary folder, which other users share, the folder is made 0700 when missing and
// used only when it is a real folder of this user's own, closed to others; otherwise the error names the folder.
base::Result<std::string> UsableDataDir(const Options& o = {});
// The data folder's text begins with the program folder's text.
bool Portable(const Options& o = {});
// The label for an operating-system name: "Linux PC", "Windows PC", "Mac"; an unknown name is its own label.
std::string deviceLabel(std::string_view os);
// "Linux PC (HOSTNAME)", or "Linux PC" without a host name.
std::string DeviceName(const Options& o = {});
// PRETTY_NAME of os-release without its surrounding double quotes, else "Linux".
std::string OSName(const Options& o = {});
// The effective user id is 0.
bool IsAdmin();

// calvimere-vpn.desktop in the configuration folder's "autostart" folder.
std::string autostartPath(const Options& o = {});
// Writes (on) or removes (off) the start-at-login entry.
base::Result<void> SetStartWithComputer(bool on, const Options& o = {});
bool StartsWithComputer(const Options& o = {});
// The text in double quotes with '\\', '"', '`' and '$' escaped by a backslash, for an Exec line.
std::string desktopExecQuote(std::string_view s);

// Shows a notification in a task of its own; every failure is ignored.
void Notify(std::string title, std::string body, const Options& o = {});
// Starts xdg-open for the address without waiting; the failure to start it, if any.
base::Result<void> OpenURL(const std::string& address, const Options& o = {});
// The distinct names of the running programs in the order ps lists them, each the file name of its executable (links
// resolved) as the engine's program rules match it; none when ps fails.
std::optional<std::vector<std::string>> RunningPrograms(const Options& o = {});

// Removes the update folder and everything in it; a missing folder is no failure.
base::Result<void> CleanupOldVersion(const Options& o = {});

}  // namespace calvimere::platform
