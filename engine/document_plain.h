// The built-in engine's document decoded through the whole JSON tree: the plain reading that DecodeDocument, which
// reads events and keeps only what the Document holds, answers exactly as. For the decoder's tests and fuzz target.
#pragma once

#include <string_view>

#include "base/result.h"
#include "engine/document.h"

namespace calvimere::engine {

// DecodeDocument's answer for every text (tags, references and values in the order this reading finds them).
base::Result<Document> DecodeDocumentPlain(std::string_view text);

}  // namespace calvimere::engine
