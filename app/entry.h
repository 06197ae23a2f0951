// The desktop program's entry: the helper modes of its command line, the window with the App bound to the screens,
// and the error file of a start that cannot go on.
//
//   if (app::runHelperIfAsked(build::versionText, argv)) return 0;
//   auto core = core::Core::New(env);
//   if (!core) app::fatal(core.error());
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace calvimere::app {

// Handles "--helper --owner UID" and "--install-helper" (only as the first argument after the program name); true
// when it did and the program should end with status 0. Every failure ends the process itself (status 1 or 2).
bool runHelperIfAsked(std::string_view version, const std::vector<std::string>& argv);

// The version number from its build text: the leading decimal whole number (an optional sign, then digits), 0 when
// the text does not begin with one or it does not fit.
std::int64_t versionNumberFromText(std::string_view text);

// The error file's text: local time in RFC 3339 to the second ("Z" or "+hh:mm"), a blank and the text.
std::string errorFileText(std::time_t when, std::string_view text);
// "calvimere-vpn-error.txt" in the temporary folder.
std::string errorFilePath();

// Writes the error file, prints the text on standard error and exits with status 1.
[[noreturn]] void fatal(const base::Error& err);

}  // namespace calvimere::app
