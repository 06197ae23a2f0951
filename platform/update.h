// Self-update on Linux: where the new program is downloaded to, how it replaces the running one (as root through
// pkexec for the system-wide install) and the shell loop that starts it once this process has ended.
//
//   auto path = platform::UpdateDownloadPath();            // then core's DownloadApp writes it
//   if (auto r = platform::ReplaceAndRestart(*path, {"--reconnect"}); !r) show(r.error().text());
//   else quit();
#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "platform/platform.h"

namespace calvimere::platform {

// The restart loop's script: waits while process $1 exists, then runs the rest of its arguments.
inline constexpr std::string_view restartScript =
    R"(while kill -0 "$1" 2>/dev/null; do sleep 0.3; done; shift; exec "$@")";

// The file to replace: the AppImage file, else the running program with links resolved.
base::Result<std::string> program(const Options& o = {});
// The system-wide install downloads to "calvimere-vpn" in the update folder (made 0700); any other copy to
// ".calvimere-vpn.update" beside the program file.
base::Result<std::string> UpdateDownloadPath(const Options& o = {});
// Puts the downloaded file in place of the program and starts the new version with `args` once this process ends.
base::Result<void> ReplaceAndRestart(const std::string& downloaded, const std::vector<std::string>& args,
                                     const Options& o = {});
// Installs the downloaded file as the system-wide program (and the helper service's program) as root through pkexec.
base::Result<void> installAsRoot(const std::string& downloaded, const Options& o = {});
// The nine-line root script that installAsRoot runs.
std::string installScript(const std::string& downloaded, const Options& o = {});
// Starts /bin/sh with the restart loop for `path` and `args`, without waiting.
base::Result<void> startWhenGone(const std::string& path, const std::vector<std::string>& args,
                                 const Options& o = {});

}  // namespace calvimere::platform
