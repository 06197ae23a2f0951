// The options the program runs the window shell with: the window's fixed values and hooks, and one real close of a
// real window through them.
#include "app/program.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "app/fixture_test.h"

namespace calvimere::app::test {
namespace {

TEST(ProgramOptionsTest, TheWindowAndItsHooks) {
  AppWorld w;
  w.options.runBackground = false;
  w.Make();
  const shell::Options o = programOptions(w.app, w.vpn);
  const struct {
    const char* name;
    std::string got, want;
  } cases[] = {
      {"title", o.title, "Calvimere VPN"},
      {"size", std::to_string(o.width) + "x" + std::to_string(o.height), "440x680"},
      {"minimum size", std::to_string(o.minWidth) + "x" + std::to_string(o.minHeight), "380x560"},
      {"background",
       std::to_string(o.background.r) + "," + std::to_string(o.background.g) + "," + std::to_string(o.background.b) +
           "," + std::to_string(o.background.a),
       "247,248,250,255"},
      {"desktop name", o.programName, "calvimere-vpn"},
      {"single-instance lock", o.singleInstanceID, "zjjudutbd-yrs-0n6f0w0g"},
      {"first page", o.startPage, "index.html"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;

  // The page reaches this App.
  ASSERT_TRUE(o.bound);
  ASSERT_TRUE(w.core.core().UpdateState([](core::State& s) { s.Selected = "own:Tokyo"; }).result);
  auto view = o.bound->Call("View", base::json::Value::array());
  ASSERT_TRUE(view);
  EXPECT_EQ((*view)["selected"], "own:Tokyo");

  // A second start brings back the window the App holds.
  ASSERT_TRUE(o.onSecondStart);
  w.app->startup(w.window);
  o.onSecondStart({.args = {"--autostart"}, .workingDirectory = "/"});
  EXPECT_EQ(w.window->Requests(), (std::vector<std::string>{"unminimise", "show"}));
}

TEST(ProgramOptionsTest, ARealCloseAsksTheAppAndStopsTheTunnelOnceTheWindowIsGone) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') GTEST_SKIP() << "no display";
  AppWorld w;
  w.options.runBackground = false;
  ASSERT_TRUE(w.core.core().UpdateState([](core::State& s) { s.WasConnected = true; }).result);
  w.Make();
  shell::Options o = programOptions(w.app, w.vpn);
  // Once the App has the window, the window is asked to close, as its close button would.
  const auto startup = o.onStartup;
  ASSERT_TRUE(startup);
  o.onStartup = [startup](shell::Window win) {
    startup(win);
    win.Quit();
  };
  // A window that never closes would hang the test until the runner gives up.
  std::promise<void> closed;
  std::thread watchdog([done = closed.get_future()] {
    if (done.wait_for(std::chrono::seconds(60)) == std::future_status::timeout) {
      std::fputs("the window did not close within 60s\n", stderr);
      std::abort();
    }
  });
  const base::Result<void> ran = shell::Run(std::move(o));
  closed.set_value();
  watchdog.join();
  ASSERT_TRUE(ran) << ran.error().text();
  // The close stored that the stopped tunnel was not running and stopped it; the shutdown stopped it once more.
  EXPECT_FALSE(w.State().WasConnected);
  EXPECT_EQ(w.vpn.Stops(), 2);
}

}  // namespace
}  // namespace calvimere::app::test
