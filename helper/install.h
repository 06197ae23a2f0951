// Installation of the helper as a systemd service: one shell script copies the helper program into place and writes,
// enables and restarts its unit; it runs as root through pkexec (`install`) or directly under sudo (`InstallAsRoot`).
//
//   if (auto r = helper::install(dataDir); !r) show(r.error().text());    // asks for the password once
//   helper::InstallAsRoot(*sudoUID);                                        // "--install-helper" run through sudo
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "helper/options.h"

namespace calvimere::helper {

// The script's name inside the data folder while an installation runs.
inline constexpr std::string_view installScriptName = "install-helper.sh";
// The helper program's name beside the desktop program.
inline constexpr std::string_view helperProgramName = "calvimere-vpn-helper";

// Writes the install script into `workDir` and runs it as root through pkexec, waiting without a limit while the
// user answers the password dialog. The script is removed afterwards, whatever the outcome.
base::Result<void> install(const std::string& workDir, const Options& opts = {});

// Runs the install script with /bin/sh when the process already runs as root (through sudo); the script's output goes
// to the process's own standard streams.
base::Result<void> InstallAsRoot(std::int64_t owner, const Options& opts = {});

// The program file to install: the helper program beside the running program (after resolving links), else the
// running program itself.
base::Result<std::string> helperSource(const Options& opts = {});

// The path to name in the sudo hint: $APPIMAGE when set and not empty, else the running program's path.
std::string launcher(const Options& opts = {});

// True when the path's status can be read, following links, and it is a regular file.
bool fileExists(const std::string& path);

// The POSIX shell script that installs `source` as the helper service for `owner`.
std::string installScript(std::string_view source, std::int64_t owner, const Options& opts = {});

// The service unit that the script writes.
std::string unitText(std::int64_t owner, const Options& opts = {});

}  // namespace calvimere::helper
