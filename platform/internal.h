// Shared by the files of this package only.
#pragma once

#include <string>
#include <vector>

#include "platform/platform.h"

namespace calvimere::platform {

// The options' environment as a list (the process's own when none is set).
std::vector<std::string> environmentOf(const Options& o);

}  // namespace calvimere::platform
