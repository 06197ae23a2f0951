// calvimere-vpn: the desktop program. Helper modes first; then the core, the helper client and the App, bound to the
// screens in the window shell.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/app.h"
#include "app/entry.h"
#include "app/program.h"
#include "calvimere/build_settings.h"
#include "calvimere_app_icon.h"
#include "calvimere_frontend_files.h"
#include "core/core.h"
#include "helper/client.h"
#include "platform/platform.h"
#include "shell/shell.h"

using namespace calvimere;
using namespace calvimere::app;

int main(int argc, char** argv) {
  const std::vector<std::string> argvList(argv, argv + argc);
  const std::string_view version = build::versionText;
  if (runHelperIfAsked(version, argvList)) return 0;

  // A data folder in the shared temporary folder that is not the user's own is never read nor written.
  auto dataDir = platform::UsableDataDir();
  if (!dataDir) fatal(dataDir.error());
  core::Env env{.DataDir = std::move(*dataDir),
                .Version = std::string(version),
                .VersionCode = versionNumberFromText(build::versionNumberText),
                .Platform = "linux",
                .OSName = platform::OSName(),
                .DeviceName = platform::DeviceName(),
                .AppImage = !platform::AppImage().empty()};
  auto core = core::Core::New(env);
  if (!core) fatal(core.error());
  // The core, the helper client and the App live until the process ends.
  static std::unique_ptr<core::Core> theCore = std::move(*core);
  static std::unique_ptr<helper::Client> vpn = helper::NewClient(std::string(version), env.DataDir);
  std::shared_ptr<App> app = NewApp(*theCore, *vpn, std::vector<std::string>(argvList.begin() + 1, argvList.end()));

  shell::Options o = programOptions(app, *vpn);
  o.assets = calvimere_frontend_files();
  for (const EmbeddedFile& f : calvimere_app_icon()) {
    if (f.path == "calvimere-vpn.png") o.icon = f.data;
  }

  if (auto done = shell::Run(std::move(o)); !done) fatal(done.error());
  // The background loop and a check that may be on the network are not waited for: the program simply ends.
  std::fflush(nullptr);
  std::_Exit(0);
}

