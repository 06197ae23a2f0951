// The desktop program's window as the shell shows it: title, sizes, background and the program's desktop name.
// The program and the shell benchmark (which measures this very window) both start from it.
//
//   shell::Options o = app::windowOptions();
//   o.assets = calvimere_frontend_files();
#pragma once

#include "shell/shell.h"

namespace calvimere::app {

inline shell::Options windowOptions() {
  shell::Options o;
  o.title = "Calvimere VPN";
  o.width = 440;
  o.height = 680;
  o.minWidth = 380;
  o.minHeight = 560;
  o.background = {247, 248, 250, 255};
  o.programName = "calvimere-vpn";
  return o;
}

}  // namespace calvimere::app
