// The test program: a test object bound to the test page, its hooks reporting on standard output.
//   calvimere_shell_testapp MODE [OUTSIDE-URL]      (stdin at end of file asks the window to close)
// Environment: CALVIMERE_SHELL_TEST_ID takes the single-instance lock under that identifier.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>

#include "base/tasks.h"
#include "calvimere_shell_testapp_files.h"
#include "shell/shell.h"
#include "shell/testapp/testobject.h"

using namespace calvimere;
using shell::testapp::Print;

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "calls";
  base::json::Value config = base::json::Value::object();
  config["mode"] = mode;
  config["outside"] = argc > 2 ? argv[2] : "";
  auto object = std::make_shared<shell::testapp::TestObject>(config);

  shell::Options o;
  o.title = "Shell Test";
  o.width = 440;
  o.height = 680;
  o.minWidth = 380;
  o.minHeight = 560;
  o.background = {247, 248, 250, 255};
  o.programName = "calvimere-shell-test";
  o.assets = calvimere_shell_testapp_files();
  for (const auto& f : o.assets) {
    if (f.path == "icon.png") o.icon = f.data;
  }
  if (mode == "badicon") o.icon = "not a picture";
  o.bound = shell::testapp::TestBindings().Bind(object);
  o.onStartup = [object](shell::Window w) {
    object->SetWindow(w);
    Print("startup");
    for (int i = 1; i <= 3; ++i) w.Emit("early", i);
    // The window ends at the end of input; with no thread to watch for it, at once.
    const bool watching = base::StartDetached([w] {
      char buf[256];
      while (::read(0, buf, sizeof buf) > 0) {
      }
      w.Quit();
    });
    if (!watching) w.Quit();
  };
  auto closes = std::make_shared<std::atomic<int>>(0);
  o.onBeforeClose = [mode, closes](shell::Window) {
    int n = ++*closes;
    if (mode == "veto" && n == 1) {
      std::this_thread::sleep_for(std::chrono::seconds(3));  // as a tunnel takes to stop
      Print("before-close 1 keep");
      return true;
    }
    Print("before-close " + std::to_string(n) + " close");
    return false;
  };
  o.onShutdown = [] { Print("shutdown"); };
  if (const char* id = std::getenv("CALVIMERE_SHELL_TEST_ID")) {
    o.singleInstanceID = id;
    o.onSecondStart = [](const shell::SecondStart& s) {
      base::json::Value v = base::json::Value::object();
      v["args"] = shell::JSONType<std::vector<std::string>>::Write(s.args);
      v["dir"] = s.workingDirectory;
      Print("second-start " + base::json::Write(v));
    };
  }
  auto answers = std::make_shared<std::atomic<int>>(0);
  o.test.answer = [answers](const shell::Question&) -> std::string {
    switch ((*answers)++ % 3) {
      case 0:
        return "Yes";
      case 1:
        return "\n";  // the default button
      default:
        return "";  // closed without a button
    }
  };
  if (mode == "nothreads" || mode == "nostartup" || mode == "noclosethread") {
    // The start-up hook takes the first thread and the page's App.Config call the second; "nothreads" has none for
    // the third, "nostartup" none at all. In "noclosethread" the third is the page's App.Quit call and the fourth,
    // refused, the before-close hook it asks for.
    o.test.startThread = [mode, starts = std::make_shared<std::atomic<int>>(0)](std::function<void()> work) {
      const int n = ++*starts;
      if (mode == "nostartup" || (mode == "nothreads" && n == 3) || (mode == "noclosethread" && n == 4)) return false;
      return base::StartDetached(std::move(work));
    };
  }
  Print("started");
  auto done = shell::Run(std::move(o));
  if (!done) {
    std::fprintf(stderr, "error: %s\n", done.error().text().c_str());
    return 1;
  }
  return 0;
}
