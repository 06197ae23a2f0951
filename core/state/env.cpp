/*
 * Builds the User-Agent text from the fixed program facts.
 */
#include "core/state/env.h"

namespace calvimere::core {

std::string Env::UserAgent() const { return "CalvimereVPN/" + Version + " (" + OSName + "; " + DeviceName + ")"; }

}  // namespace calvimere::core
