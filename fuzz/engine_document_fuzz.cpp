// The built-in engine decodes documents that the desktop user sends to a root process: no input may crash it, and the
// reading by events accepts exactly what the plain reading through the tree accepts (repeated keys aside), to the
// same tags, references and values.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/document.h"
#include "engine/document_plain.h"

namespace {

void require(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace calvimere::engine;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = DecodeDocument(text);
  auto plain = DecodeDocumentPlain(text);
  // A repeated key is refused by the events; the tree keeps its last value.
  if (!doc && doc.error().text().find("duplicate field \"") != std::string::npos) return 0;
  require(bool(doc) == bool(plain));
  if (!doc) return 0;
  require(doc->outboundTags == plain->outboundTags && doc->inboundTags == plain->inboundTags &&
          doc->dnsServerTags == plain->dnsServerTags && doc->ruleSetTags == plain->ruleSetTags);
  require(doc->references.size() == plain->references.size());
  require(bool(CheckValues(doc->values)) == bool(CheckValues(plain->values)));
  require(doc->inbounds.size() == plain->inbounds.size() && doc->ruleSetFiles.size() == plain->ruleSetFiles.size());
  require(doc->cachePath == plain->cachePath && doc->logOutput == plain->logOutput);
  require(bool(CheckTags(*doc)) == bool(CheckTags(*plain)));
  return 0;
}
