// Reads any bytes as JSON, writes what was read in every mode and reads that again: nothing may crash, and what the
// writer produces must always be JSON the reader takes back, the same way each time. The text repaired as a stream,
// in pieces whose sizes the first byte chooses, must be the text repaired whole.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/json_repair.h"

using namespace calvimere::base;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string whole = json::Repaired(text);
  if (json::NeedsRepair(text) != (whole != text)) std::abort();
  if (size > 0) {
    const std::size_t piece = data[0] % 16 + 1;
    json::Repair repair;
    std::string fed;
    for (std::size_t at = 0; at < size; at += piece) repair.Feed(text.substr(at, piece), fed);
    repair.Finish(fed);
    if (fed != whole) std::abort();
  }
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
