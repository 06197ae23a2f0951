// Checks of the files that the engine, running as root, uses on the desktop user's behalf (rule-set files, the cache
// file): a file passes only when the folder that holds it belongs to the allowed owner, and a final symbolic link is
// never followed. The document comes from the desktop user, so it must not make root touch other files.
//
//   auto r = engine::CheckOwnedFile("/home/u/.config/Calvimere VPN/rulesets/geoip-cn.srs", 1000, true);
//   if (!r) return r.error();   // e.g. "folder /etc is not a folder of uid 1000"
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace calvimere::engine {

// `path` must be absolute without ".." elements and shorter than PATH_MAX; the folder holding it must belong to
// `owner`, or, when `owner` is none, to root or the effective user (a folder that is missing or cannot be opened gets
// the same refusal as one of another owner). The file itself, opened with O_NOFOLLOW, must be a regular file; a missing
// file passes only when `mustExist` is false.
base::Result<void> CheckOwnedFile(std::string_view path, std::optional<uid_t> owner, bool mustExist);

// The bytes of a file that passes CheckOwnedFile with `mustExist`, read through the descriptor that was checked; a
// file of more than `limit` bytes is refused.
base::Result<std::string> ReadOwnedFile(std::string_view path, std::optional<uid_t> owner, std::size_t limit);

}  // namespace calvimere::engine
