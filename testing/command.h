// What a shell command printed, for tests that ask the display's tools (xdotool, xprop, ImageMagick). Header-only.
//
//   const std::string id = testing::CommandOutput("xdotool search --pid 42 | head -1");
#pragma once

#include <cstdio>
#include <string>

namespace calvimere::testing {

// The command's standard output without the blanks and line ends at its end; empty when it could not be run.
inline std::string CommandOutput(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  ::pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

}  // namespace calvimere::testing
