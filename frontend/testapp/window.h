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

namespace calvimere::frontend::testing {

using calvimere::testing::CommandOutput;

// The test program's window on the display, moved away from the other page tests' windows, which all sit at 0,0
// without a window manager; its screenshots are kept to look at when the test fails.
class Window {
 public:
  explicit Window(Screens& s) {
    for (int i = 0; i < 100 && id_.empty(); ++i) {
      id_ = CommandOutput("xdotool search --all --onlyvisible --pid " + std::to_string(s.pid()) +
                  " --name '^Calvimere VPN$' 2>/dev/null | head -1");
      if (id_.empty()) std::this_thread::sleep_for(100ms);
    }
    EXPECT_NE(id_, "") << "no window";
    CommandOutput("xdotool windowmove --sync " + id_ + " 584 88 2>/dev/null");
  }
  ~Window() {
    if (!::testing::Test::HasFailure()) {
      for (const auto& f : shots_) std::filesystem::remove(f);
    }
  }
  void Resize(int width, int height) {
    CommandOutput("xdotool windowsize --sync " + id_ + " " + std::to_string(width) + " " + std::to_string(height) + " 2>/dev/null");
  }
  // A screenshot named after `what`; "" when none could be taken.
  std::string Shot(const std::string& what) {
    std::string file = ::testing::TempDir() + "/frontend-" + what + "-" + std::to_string(::getpid()) + ".png";
    if (CommandOutput("/usr/bin/import -window " + id_ + " " + file + " >/dev/null 2>&1; echo $?") != "0") return "";
    shots_.push_back(file);
    return file;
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
  std::string id_;
  std::vector<std::string> shots_;
};

}  // namespace calvimere::frontend::testing
