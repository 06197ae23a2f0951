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

// The same without copying the long members: a member that stands in the text as it reads is a view into the text.
struct EnvelopeText {
  EnvelopeParts decoded;                        // the members that are not views
  std::optional<std::string_view> dataInText;   // "data" as it stands in the text
  std::optional<std::string_view> sigInText;    // "sig" as it stands in the text

  std::string_view data() const { return dataInText ? *dataInText : std::string_view(decoded.data); }
  std::string_view sig() const { return sigInText ? *sigInText : std::string_view(decoded.sig); }
};
// Views into `text`, which must outlive the answer.
std::optional<EnvelopeText> readEnvelopeText(std::string_view text);

}  // namespace calvimere::core
