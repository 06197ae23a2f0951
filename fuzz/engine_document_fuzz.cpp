// The built-in engine decodes documents that the desktop user sends to a root process: no input may crash it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/document.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = calvimere::engine::DecodeDocument(text);
  if (!doc) return 0;
  (void)calvimere::engine::CheckTags(*doc);
  (void)calvimere::engine::CheckValues(doc->values);
  return 0;
}
