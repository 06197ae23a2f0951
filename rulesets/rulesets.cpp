/*
 * Finds built-in rule-set files by exact name with a linear scan over the generated table that
 * Files() returns.
 */
#include "rulesets/rulesets.h"

#include "calvimere_rulesets_files.h"

namespace calvimere::rulesets {

std::span<const EmbeddedFile> Files() { return calvimere_rulesets_files(); }

std::optional<std::string_view> Find(std::string_view name) {
  for (const EmbeddedFile& f : Files()) {
    if (f.path == name) return f.data;
  }
  return std::nullopt;
}

}  // namespace calvimere::rulesets
