#include "core/serverlist/envelope.h"

#include <new>
#include <string>

#include "base/json.h"
#include "core/serverlist/serverlist_fast.h"
#include "core/serverlist/serverlist_plain.h"

namespace calvimere::core {

namespace {

struct members {
  std::string data;
  std::string sig;
};

}  // namespace

std::optional<EnvelopeText> readEnvelopeTextPlain(std::string_view text) {
  auto doc = base::json::Parse(text);
  // No memory to decode with says nothing of the bytes: it is no damaged envelope.
  if (!doc && doc.error().Has(base::json::outOfMemory)) throw std::bad_alloc();
  if (!doc || !doc->value().is_object()) return std::nullopt;
  auto m = std::make_shared<members>();
  base::json::Fields f(*doc);
  f.Text("data", m->data).Text("sig", m->sig);
  if (!f.ok()) return std::nullopt;
  EnvelopeText parts{.data = m->data, .sig = m->sig, .backing = nullptr};
  parts.backing = std::move(m);
  return parts;
}

// The general decoder lexes strings a byte at a time, and the envelope is one long string: simdjson reads it where it
// takes the text, and the plain reader decides every other text, with the same answers.
std::optional<EnvelopeText> readEnvelopeText(std::string_view text) {
  fast::Reading<EnvelopeText> f = fast::readEnvelope(text);
  if (f.decided) return std::move(f.value);
  return readEnvelopeTextPlain(text);
}

}  // namespace calvimere::core
