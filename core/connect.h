// What a connect needs besides the engine document builder: the entries of the chosen location (or of all), and the
// rule-set folder of the data folder, refilled from the built-in files once per program version.
//
//   std::vector<ServerEntry> picked = ServersFor(ForCode(locations, state.AccessCode), state.Selected);
//   base::Result<std::string> dir = prepareRuleSetDir(dataDir, env.Version, rulesets::Files());
// `Config` and `RuleSetDir` of `Core` (core/core.h) use both.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "calvimere/embedded_file.h"
#include "core/links/servers.h"

namespace calvimere::core {

// The entries of the location whose ID equals `selected` when that begins with "own:"; otherwise (also for an ID no
// location has) the entries of all locations, location after location.
std::vector<ServerEntry> ServersFor(const std::vector<OwnServer>& locations, std::string_view selected);

// The folder "rulesets" of `dataDir`, made with its parents. Unless its ".version" holds exactly `version` and every
// file of `files` is there as a regular file, every file is written into it (in the given order, stopping at the
// first failure) and then the marker.
base::Result<std::string> prepareRuleSetDir(std::string_view dataDir, std::string_view version,
                                            std::span<const EmbeddedFile> files);

}  // namespace calvimere::core
