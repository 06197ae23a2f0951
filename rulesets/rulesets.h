// The rule-set files built into the program, by file name ("geoip-cn.srs", ...), in the engine's binary rule-set
// format (writer.h makes them). The core copies them into the data folder without reading them; the engine reads
// the copies as the rule sets' initial content.
//
//   for (const EmbeddedFile& f : rulesets::Files()) write(dir + "/" + std::string(f.path), f.data);
//   std::optional<std::string_view> bytes = rulesets::Find("geosite-gfw.srs");
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "calvimere/embedded_file.h"

namespace calvimere::rulesets {

// Every built-in file, in ascending name order.
std::span<const EmbeddedFile> Files();

// The bytes of the file of that name, or none.
std::optional<std::string_view> Find(std::string_view name);

}  // namespace calvimere::rulesets
