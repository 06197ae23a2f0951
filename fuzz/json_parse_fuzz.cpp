// Reads any bytes as JSON, writes what was read in every mode and reads that again: nothing may crash, and what the
// writer produces must always be JSON the reader takes back, the same way each time.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"

using namespace calvimere::base;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)json::ParsePrefix(text);
  auto v = json::Parse(text);
  if (!v) return 0;
  for (int mode = 0; mode < 8; ++mode) {
    const json::WriteOptions opt{.indent = (mode & 1) != 0, .sortKeys = (mode & 2) != 0, .htmlSafe = (mode & 4) != 0};
    const std::string once = json::Write(*v, opt);
    auto again = json::Parse(once);
    if (!again) std::abort();
    // Written text is a fixed point after one more round (numbers such as -0.0 may settle on the first).
    const std::string twice = json::Write(*again, opt);
    auto third = json::Parse(twice);
    if (!third || json::Write(*third, opt) != twice) std::abort();
    const json::Prefix p = json::ParsePrefix(twice + " ");
    if (!p.value || p.used != twice.size()) std::abort();
  }
  return 0;
}
