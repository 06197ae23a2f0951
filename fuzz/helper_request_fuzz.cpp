// The helper's request reader over arbitrary bytes: it must never crash, must read the same value however the bytes
// are split into reads, and a request it accepts must survive the trip through the wire writer unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "helper/protocol.h"

namespace {

using namespace calvimere;

// The value read from `stream` delivered in the given pieces, or none when it cannot be read.
std::optional<base::json::Value> readIn(std::string_view stream, std::size_t split) {
  helper::valueReader reader;
  for (std::string_view part : {stream.substr(0, split), stream.substr(split)}) {
    if (part.empty()) continue;
    if (auto got = reader.Feed(part)) {
      if (!*got) return std::nullopt;
      return std::move(**got);
    }
  }
  auto end = reader.End();
  if (!end) return std::nullopt;
  return std::move(*end);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t split = stream.empty() ? 0 : data[0] % (stream.size() + 1);

  const auto whole = readIn(stream, stream.size());
  const auto pieces = readIn(stream, split);
  if (whole.has_value() != pieces.has_value()) std::abort();
  if (!whole) return 0;
  if (*whole != *pieces) std::abort();

  auto req = helper::decodeRequest(*whole);
  if (!req) return 0;
  const std::string wire = helper::writeRequest(*req);
  if (wire.empty() || wire.back() != '\n') std::abort();
  const auto again = readIn(wire, wire.size() / 2);
  if (!again) std::abort();
  auto back = helper::decodeRequest(*again);
  if (!back || back->Op != req->Op || back->Config != req->Config) std::abort();
  return 0;
}
