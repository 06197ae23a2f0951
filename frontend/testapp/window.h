// The test program's window on the X display, for what only the display shows: its size and its pixels.
//
//   Screens s(HomeView());
//   Window w(s);
//   w.Resize(380, 560);
//   std::string shot = w.Shot("home");
#pragma once

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "frontend/testapp/harness.h"
#include "testing/command.h"
#include "testing/xvfb.h"

namespace calvimere::frontend::testing {

using calvimere::testing::CommandOutput;

// The test program's window on the display, moved away from the other page tests' windows, which all sit at 0,0
// without a window manager; its screenshots are kept to look at when the test fails.
class Window {
 public:
  // `display` ("DISPLAY=:N") when the program runs on a display of its own.
  explicit Window(Screens& s, std::string display = "") : env_(display.empty() ? "" : display + " ") {
    for (int i = 0; i < 100 && id_.empty(); ++i) {
      id_ = CommandOutput(env_ + "xdotool search --all --onlyvisible --pid " + std::to_string(s.pid()) +
                  " --name '^Calvimere VPN$' 2>/dev/null | head -1");
      if (id_.empty()) std::this_thread::sleep_for(100ms);
    }
    EXPECT_NE(id_, "") << "no window";
    CommandOutput(env_ + "xdotool windowmove --sync " + id_ + " 584 88 2>/dev/null");
  }
  ~Window() {
    if (!::testing::Test::HasFailure()) {
      for (const auto& f : shots_) std::filesystem::remove(f);
    }
  }
  void Resize(int width, int height) {
    CommandOutput(env_ + "xdotool windowsize --sync " + id_ + " " + std::to_string(width) + " " + std::to_string(height) + " 2>/dev/null");
  }
  // A screenshot named after `what`; "" when none could be taken.
  std::string Shot(const std::string& what) {
    std::string file = ::testing::TempDir() + "/frontend-" + what + "-" + std::to_string(::getpid()) + ".png";
    if (CommandOutput(env_ + "/usr/bin/import -window " + id_ + " " + file + " >/dev/null 2>&1; echo $?") != "0") return "";
    shots_.push_back(file);
    return file;
  }
  // The display's own pointer, which only a display of the test's own may move: to `x`, `y` of the window, then a
  // click there when `click`.
  void RealPointer(int x, int y, bool click = false) {
    CommandOutput(env_ + "xdotool mousemove --window " + id_ + " " + std::to_string(x) + " " + std::to_string(y) +
                  (click ? " click 1" : "") + " 2>/dev/null");
  }
  // The colours of `shot` at the given points, as "srgb(R,G,B)" joined by blanks.
  static std::string Pixels(const std::string& shot, const std::vector<std::pair<int, int>>& points) {
    std::string format;
    for (const auto& [x, y] : points) {
      format += (format.empty() ? "" : " ") + ("%[pixel:p{" + std::to_string(x) + "," + std::to_string(y) + "}]");
    }
    return CommandOutput("/usr/bin/convert " + shot + " -format '" + format + "' info: 2>/dev/null");
  }
  // How many colours the rectangle [x0,x1) x [y0,y1) of `shot` holds, and the first of them.
  // A digest of the pixels of the box [left, top, right, bottom] of `shot` widened by `margin` on every side.
  static std::string Digest(const std::string& shot, const json& box, int margin) {
    const int x0 = box[0].get<int>() - margin, y0 = box[1].get<int>() - margin;
    const int x1 = box[2].get<int>() + margin, y1 = box[3].get<int>() + margin;
    std::string crop = std::to_string(x1 - x0) + "x" + std::to_string(y1 - y0) + "+" + std::to_string(x0) + "+" +
                       std::to_string(y0);
    return CommandOutput("/usr/bin/convert " + shot + " -crop " + crop + " +repage -format '%#' info: 2>/dev/null");
  }
  static std::string Colours(const std::string& shot, int x0, int y0, int x1, int y1) {
    std::string crop = std::to_string(x1 - x0) + "x" + std::to_string(y1 - y0) + "+" + std::to_string(x0) + "+" +
                       std::to_string(y0);
    return CommandOutput("/usr/bin/convert " + shot + " -crop " + crop + " +repage -format '%k %[pixel:p{0,0}]' info: 2>/dev/null");
  }

 private:
  std::string env_;
  std::string id_;
  std::vector<std::string> shots_;
};

// An X display of the test's own, for what moves the display's own pointer: the other window tests share theirs.
class OwnDisplay {
 public:
  OwnDisplay() {
    if (const auto n = ::calvimere::testing::StartXvfb(pid_)) env_ = "DISPLAY=:" + std::to_string(*n);
    EXPECT_NE(env_, "") << "no display of the test's own";
  }
  OwnDisplay(const OwnDisplay&) = delete;
  OwnDisplay& operator=(const OwnDisplay&) = delete;
  ~OwnDisplay() {
    if (pid_ > 0) ::calvimere::testing::StopXvfb(pid_);
  }
  // "DISPLAY=:N", for the program's environment and the display's tools.
  const std::string& Env() const { return env_; }

 private:
  pid_t pid_ = -1;
  std::string env_;
};

}  // namespace calvimere::frontend::testing
