// Offered new versions of the program: the record `AppRelease`, the release-platform names the service uses, and the
// rules by which an answer is offered. `LatestApp` and `DownloadApp` of `Core` (core/core.h) ask and fetch.
//
//   UpdatePlatform("linux") == "linux-x64";
//   std::optional<AppRelease> r = acceptRelease(answer, "linux-appimage", env.VersionCode);  // none: not offered
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "core/service/answer.h"

namespace calvimere::core {

struct AppRelease {
  std::int64_t VersionCode = 0;  // "version_code": compared with Env's
  std::string VersionName;       // "version_name"
  std::string Notes;             // "notes"
  std::string SHA256;            // "sha256": lower-case once accepted
  std::int64_t Size = 0;         // "size": bytes of the release file
  std::string Platform;          // "platform"

  friend bool operator==(const AppRelease&, const AppRelease&) = default;
};

base::json::Value toJSON(const AppRelease& r);

// Marks a failure of `DownloadApp` to put the release into its file (open, write or rename), as opposed to one of
// fetching it.
inline constexpr base::Mark downloadNotWritten{"download not written"};

// "windows" -> "windows", "darwin" -> "mac", "linux" -> "linux-x64"; anything else "" (compared exactly).
std::string UpdatePlatform(std::string_view os);

// The release of an answer when it may be offered: its platform is `platform` exactly, it is newer than
// `versionCode`, its lower-cased digest text is 64 long and its size above 0. The digest comes back lower-cased.
std::optional<AppRelease> acceptRelease(const Answer& answer, std::string_view platform, std::int64_t versionCode);

}  // namespace calvimere::core
