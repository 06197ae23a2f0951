// Inside the server list: the envelope and the payload read with simdjson, for speed alone. Each reading answers
// exactly as the plain reader does (serverlist_plain.h), or leaves
// the text undecided where simdjson refuses it: text the JSON repair would change (invalid UTF-8, escapes of lone
// surrogate halves, which simdjson refuses outright), nesting deeper than it is given, numbers it cannot hold. The
// plain reader then decides. The tests and the fuzz targets compare the two on every text.
#pragma once

#include <optional>
#include <string_view>

#include "core/serverlist/envelope.h"
#include "core/serverlist/serverlist.h"

namespace calvimere::core::fast {

template <class T>
struct Reading {
  bool decided = false;    // false: the plain reader decides
  std::optional<T> value;  // when decided: the answer
};

// `padded`: the text is followed by simdjson::SIMDJSON_PADDING readable bytes, so that it is parsed where it lies.
Reading<ServerListData> readPayload(std::string_view text, bool padded);
// The views of the answer point into a parser it keeps.
Reading<EnvelopeText> readEnvelope(std::string_view text);

}  // namespace calvimere::core::fast
