// The outer document of the server list, {"data": "<base64>", "sig": "<base64>"}, read with the typed JSON rules but
// without running the long base64 members through the general decoder.
//
//   std::optional<EnvelopeParts> e = readEnvelope(text);   // e->data and e->sig are still base64 text
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace calvimere::core {

struct EnvelopeParts {
  std::string data;  // the "data" member ("" when absent or null)
  std::string sig;   // the "sig" member ("" when absent or null)
};

// The two text members of a JSON object; nothing when the text is not one JSON object or either member is not a text.
// Other members are ignored; of duplicates the last one counts.
std::optional<EnvelopeParts> readEnvelope(std::string_view text);

}  // namespace calvimere::core
