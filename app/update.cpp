// StartUpdate: download the offered release, stop the tunnel, put the new program in place and quit so that it
// starts.
#include <filesystem>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/onexit.h"

namespace calvimere::app {

base::Result<void> App::StartUpdate() {
  std::shared_ptr<const core::AppRelease> offered;
  {
    std::lock_guard lock(mu_);
    if (updating_) return base::Ok();
    offered = update_;
    updating_ = true;
  }
  emit();
  const base::Context ctx = life_.WithTimeout(opts_.updateLimit);
  const onExit done([this, ctx] {
    ctx.Cancel();
    {
      std::lock_guard lock(mu_);
      updating_ = false;
    }
    emit();
  });

  core::AppRelease release;
  if (offered) {
    release = *offered;
  } else {
    auto latest = core_.LatestApp(ctx);
    if (!latest || !*latest) return base::Error::New("No update is available right now");
    release = **latest;
  }

  auto path = opts_.desktop.updateDownloadPath();
  if (!path) return path.error();
  const std::shared_ptr<WindowContext> window = context();
  auto downloaded = core_.DownloadApp(ctx, release, *path, [&window](double fraction) {
    if (window) window->Emit("update-progress", fraction);
  });
  if (!downloaded) {
    // A folder the program may not write into is no fault of the download: say so, and where.
    if (downloaded.error().Has(core::downloadNotWritten)) {
      const std::string folder = std::filesystem::path(*path).parent_path().string();
      return base::Error::Wrap("The update could not be written into " + folder + ": ", downloaded.error());
    }
    return base::Error::New("The update could not be downloaded: " + downloaded.error().text());
  }

  const bool wasRunning = running();
  shutdownVPN(wasRunning);
  std::vector<std::string> args;
  if (wasRunning) args.emplace_back("--reconnect");
  if (auto replaced = opts_.desktop.replaceAndRestart(*path, args); !replaced) {
    return base::Error::New("The update could not be installed: " + replaced.error().text());
  }
  quitting_.store(true);
  if (window) window->Quit();
  return base::Ok();
}

}  // namespace calvimere::app
