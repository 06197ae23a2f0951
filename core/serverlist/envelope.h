// The outer document of the server list, {"data": "<base64>", "sig": "<base64>"}, read with the typed JSON rules.
//
//   std::optional<EnvelopeText> e = readEnvelopeText(text);   // e->data and e->sig are still base64 text
#pragma once

#include <memory>
#include <optional>
#include <string_view>

namespace calvimere::core {

struct EnvelopeText {
  std::string_view data;  // the "data" member ("" when absent or null)
  std::string_view sig;   // the "sig" member ("" when absent or null)
  std::shared_ptr<const void> backing;  // what the two views point into
};

// The two text members of a JSON object; nothing when the text is not one JSON object or either member is not a text.
// Other members are ignored; of duplicates the last one counts.
std::optional<EnvelopeText> readEnvelopeText(std::string_view text);

}  // namespace calvimere::core
