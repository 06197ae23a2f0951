// The helper's readers over arbitrary bytes: they must never crash, must read the same value however the bytes are
// split into reads, the server's one-pass request reader must find the request that the decoded value holds, and a
// request must survive the trip through the wire writer unchanged.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "helper/protocol.h"
#include "helper/requestreader.h"

namespace {

using namespace calvimere;

// The value read from `stream` delivered in the given pieces, or none when it cannot be read.
std::optional<base::json::Value> readIn(std::string_view stream, std::size_t split) {
  helper::valueReader reader;
  for (std::string_view part : {stream.substr(0, split), stream.substr(split)}) {
    if (part.empty()) continue;
    if (auto got = reader.Feed(part)) {
      if (!*got) return std::nullopt;
      return std::move((*got)->value());
    }
  }
  auto end = reader.End();
  if (!end) return std::nullopt;
  return std::move(end->value());
}

// The server's reading of `stream` in pieces of `piece` bytes.
base::Result<helper::request> readRequestIn(std::string_view stream, std::size_t piece) {
  std::size_t pos = 0;
  char chunk[64];
  return helper::readRequest(
      [&](std::span<char> b) {
        const std::size_t n = std::min({b.size(), stream.size() - pos, piece});
        std::memcpy(b.data(), stream.data() + pos, n);
        pos += n;
        return static_cast<ssize_t>(n);
      },
      chunk);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t split = stream.empty() ? 0 : data[0] % (stream.size() + 1);

  const auto whole = readIn(stream, stream.size());
  const auto pieces = readIn(stream, split);
  if (whole.has_value() != pieces.has_value()) std::abort();
  if (whole && *whole != *pieces) std::abort();

  auto req = whole ? helper::decodeRequest(*whole) : base::Result<helper::request>(base::Error::New("none"));
  const auto streamed = readRequestIn(stream, 1 + data[0] % 16);
  if (streamed.ok() != req.ok()) std::abort();
  if (streamed && (streamed->Op != req->Op || streamed->Config != req->Config)) std::abort();
  if (!req) return 0;
  const std::string wire = helper::writeRequest(*req);
  if (wire.empty() || wire.back() != '\n') std::abort();
  const auto again = readIn(wire, wire.size() / 2);
  if (!again) std::abort();
  auto back = helper::decodeRequest(*again);
  if (!back || back->Op != req->Op || back->Config != req->Config) std::abort();
  return 0;
}
