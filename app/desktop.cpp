// The production end of App's desktop seam: the platform's functions.
#include <string>
#include <vector>

#include "app/app.h"
#include "base/path.h"
#include "base/process.h"
#include "platform/platform.h"
#include "platform/update.h"

namespace calvimere::app {

// Each Desktop function calls the platform function for the same job; no lambda captures state, so
// the returned table can be copied and used from any task.
Desktop SystemDesktop() {
  return {
      .cleanupOldVersion = [] { return platform::CleanupOldVersion(); },
      .notify = [](const std::string& title, const std::string& body) { platform::Notify(title, body); },
      .isAdmin = [] { return platform::IsAdmin(); },
      .portable = [] { return platform::Portable(); },
      .startsWithComputer = [] { return platform::StartsWithComputer(); },
      .setStartWithComputer = [](bool on) { return platform::SetStartWithComputer(on); },
      .openURL = [](const std::string& address) { return platform::OpenURL(address); },
      .runningPrograms = [] { return platform::RunningPrograms(); },
      .programBaseName =
          [] {
            // When the executable's path cannot be found, the program's base name is the empty
            // string instead of an error.
            auto self = base::ExecutablePath();
            return self ? base::BaseName(*self) : std::string();
          },
      .updateDownloadPath = [] { return platform::UpdateDownloadPath(); },
      .replaceAndRestart = [](const std::string& file,
                              const std::vector<std::string>& args) { return platform::ReplaceAndRestart(file, args); },
  };
}

}  // namespace calvimere::app
