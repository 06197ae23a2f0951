// The options the desktop program runs the window shell with: its window, the App bound to the screens, and the
// hooks that tie the App and the tunnel to the window's life (start-up, the close question, stopping the tunnel
// once the window has gone, and a second start handing over to this copy). The caller adds the screens and the icon.
//
//   shell::Options o = app::programOptions(app, *vpn);
//   o.assets = calvimere_frontend_files();
//   if (auto done = shell::Run(std::move(o)); !done) fatal(done.error());
#pragma once

#include <memory>

#include "app/app.h"
#include "helper/vpn.h"
#include "shell/shell.h"

namespace calvimere::app {

// `vpn` is the App's tunnel and must outlive the shell's run.
shell::Options programOptions(const std::shared_ptr<App>& app, helper::VPN& vpn);

}  // namespace calvimere::app
