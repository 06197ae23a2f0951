// Shared by the files of this package only.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

#include "platform/platform.h"

namespace calvimere::platform {

// The options' environment as a list (the process's own when none is set).
std::vector<std::string> environmentOf(const Options& o);

// Makes `dir` (mode 0700) when it is missing, then accepts it only as a real folder (not a link) of this user's own,
// closed to everyone else (closed again when it is ours but open): a folder in a shared place that someone else made
// first is refused with "the WHAT DIR belongs to someone else".
base::Result<void> makePrivateDir(const std::string& dir, std::string_view what);

}  // namespace calvimere::platform
