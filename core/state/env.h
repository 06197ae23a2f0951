// `Env`: what the desktop program tells the service core about itself, fixed for the life of the program, with the
// User-Agent text that every account request carries.
//
//   core::Env env{.DataDir = dir, .Version = "1.0.0-1002670", .VersionCode = 1002670, .Platform = "linux",
//                 .OSName = "Debian GNU/Linux 12", .DeviceName = "laptop"};
//   env.UserAgent();   // "CalvimereVPN/1.0.0-1002670 (Debian GNU/Linux 12; laptop)"
#pragma once

#include <cstdint>
#include <string>

namespace calvimere::core {

struct Env {
  std::string DataDir;           // every file of the core lies here
  std::string Version;           // dotted version, "-" and the build number
  std::int64_t VersionCode = 0;  // the build number; offered releases are compared with it
  std::string Platform;          // "linux"
  std::string OSName;
  std::string DeviceName;        // the label of this device sent to the service
  bool AppImage = false;         // running from an AppImage file

  // "CalvimereVPN/<Version> (<OSName>; <DeviceName>)", each part inserted unchanged.
  std::string UserAgent() const;
};

}  // namespace calvimere::core
