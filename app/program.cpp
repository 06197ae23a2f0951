// The window shell's options of the desktop program.
#include "app/program.h"

#include <utility>

#include "app/window_options.h"

namespace calvimere::app {

// Each hook copies the shared_ptr, so the App lives as long as the shell holds the hooks. `vpn` is
// captured by reference, so it must outlive the run.
shell::Options programOptions(const std::shared_ptr<App>& app, helper::VPN& vpn) {
  shell::Options o = windowOptions();
  o.bound = AppBindings().Bind(app);
  o.onStartup = [app](shell::Window w) { app->startup(ShellWindow(std::move(w))); };
  o.onBeforeClose = [app](shell::Window w) { return app->beforeClose(ShellWindow(std::move(w))); };
  // Runs after the window is gone. A close that already stopped the tunnel still leads to this
  // second Stop.
  o.onShutdown = [&vpn] { vpn.Stop(); };
  o.singleInstanceID = "zjjudutbd-yrs-0n6f0w0g";
  o.onSecondStart = [app](const shell::SecondStart&) { app->secondStart(); };
  return o;
}

}  // namespace calvimere::app
