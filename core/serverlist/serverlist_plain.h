// The server list's documents read with the general JSON reader alone: the references that the simdjson readings
// (serverlist_fast.h) answer exactly as, and that decide every text those leave undecided. For the readers, their
// tests and the fuzz targets; not for other callers.
#pragma once

#include <optional>
#include <string_view>

#include "core/serverlist/envelope.h"
#include "core/serverlist/serverlist.h"

namespace calvimere::core {

// readEnvelopeText's answer for every text.
std::optional<EnvelopeText> readEnvelopeTextPlain(std::string_view text);

// readServerListPayload's answer for every text.
std::optional<ServerListData> readServerListPayloadPlain(std::string_view plaintext);

}  // namespace calvimere::core
