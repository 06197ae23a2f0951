// The screens in the window shell with a fake program object; the test drives it through standard input.
//   calvimere_frontend_testapp [START-PAGE]
// Each input line is one JSON command: {"op":"view","value":VIEW} sets what View answers; {"op":"answer",
// "method":M,"value":V | "error":TEXT, "hold":true?} queues one answer for M; {"op":"release","method":M} lets one
// held call of M answer; {"op":"emit","name":N,"value":V} sends an event; {"op":"drive","id":ID,...} hands the
// command to the page's test driver, which answers with "report ID VALUE"; {"op":"keys","keys":[K...]} presses the
// keys in the window and {"op":"pointer","x":X,"y":Y,"click":B?} moves the pointer there and clicks unless B is false
// (testapp/keys.h); {"op":"snapshot","file":F} writes what the web view shows to the PNG file F and prints
// "snapshot F" (or "no-snapshot F"); {"op":"tooltip"} prints "tooltip shown" while a tooltip window of the program
// is up, else "tooltip none". End of input closes the window.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "app/window_options.h"
#include "calvimere_frontend_testapp_files.h"
#include "frontend/testapp/fakeapp.h"
#include "shell/shell.h"

using namespace calvimere;
using frontend::testapp::Print;

int main(int argc, char** argv) {
  auto app = std::make_shared<frontend::testapp::FakeApp>();
  // The program's own window, so the screens are tested at its sizes.
  shell::Options o = app::windowOptions();
  o.programName = "calvimere-frontend-test";
  o.assets = calvimere_frontend_testapp_files();
  o.startPage = argc > 1 ? argv[1] : "test-drive.html";
  for (const auto& f : o.assets) {
    if (f.path == "icon.png") o.icon = f.data;
  }
  o.bound = frontend::testapp::FakeBindings().Bind(app);
  o.onStartup = [app](shell::Window w) {
    app->SetWindow(w);
    Print("startup");
  };
  o.onBeforeClose = [](shell::Window) { return false; };
  o.onShutdown = [] { Print("shutdown"); };
  // Commands arrive before and after the window exists; the reader ends the window at end of input.
  std::thread([app] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line.empty()) continue;
      auto c = base::json::Parse(line);
      if (!c || !app->Command(*c)) Print("bad-command " + line);
    }
    app->Quit();
  }).detach();
  auto done = shell::Run(std::move(o));
  if (!done) {
    std::fprintf(stderr, "error: %s\n", done.error().text().c_str());
    return 1;
  }
  return 0;
}
