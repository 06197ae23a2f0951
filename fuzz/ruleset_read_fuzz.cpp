// The built-in engine reads rule-set files that the desktop user writes, as root: no input may crash it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/ruleset.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)calvimere::engine::ReadRuleSet(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
