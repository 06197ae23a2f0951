// Pieces of the built-in engine's strict document reader: value checks, and typed access to one JSON object that
// may hold only the keys it is given, each failure named by where it stands ("outbounds[2].tls: unknown field ...").
//
//   DocReader r;
//   DocObject o(r, value, "log", {"level", "timestamp"});
//   std::string level = o.Choice("level", "level", {"debug", "info"});
//   if (r.error()) ...   // the first failure only
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "engine/document.h"

namespace calvimere::engine {

using DocKeys = std::initializer_list<std::string_view>;

// Durations as "30s", "1m", "7d", "1h30m" or "0"; units ns, us, ms, s, m, h, d.
bool ValidDuration(std::string_view s);
// An IPv4 or IPv6 address, "/" and a prefix length that fits it.
bool ValidPrefix(std::string_view s);
// A network device name as the kernel takes it ('%' lets the kernel number it).
bool ValidInterfaceName(std::string_view s);
// ASCII digits only, in range.
std::optional<std::int64_t> DigitsOnly(std::string_view s);
bool OneOf(std::string_view v, DocKeys set);

std::string DocAt(const std::string& where, std::string_view key);
std::string DocAt(const std::string& where, std::size_t i);

// Keeps the first failure and the document being decoded.
class DocReader {
 public:
  void Fail(const std::string& where, const std::string& what);
  const std::optional<std::string>& error() const { return error_; }
  void Ref(std::string where, TagKind kind, std::string tag);

  Document doc;

 private:
  std::optional<std::string> error_;
};

// The "type" of a typed object, read before its keys so that an unknown type is what gets reported; empty after a
// failure (not an object, no type, a type that is not a text or is empty).
std::string DocType(DocReader& r, const base::json::Value& v, const std::string& where);

// One JSON object that may hold only `keys`. Getters give an empty value for an absent key or null, and record a
// failure for a value of the wrong kind.
class DocObject {
 public:
  DocObject(DocReader& r, const base::json::Value& v, std::string where, DocKeys keys);

  const std::string& where() const { return where_; }
  std::string At(std::string_view key) const { return DocAt(where_, key); }
  const base::json::Value* Get(std::string_view key) const;

  std::string Text(std::string_view key);
  // A text that must be one of `allowed` when present.
  std::string Choice(std::string_view key, std::string_view what, DocKeys allowed);
  bool Flag(std::string_view key);
  std::int64_t Int(std::string_view key, std::int64_t lo, std::int64_t hi);
  void Port(std::string_view key) { (void)Int(key, 0, 65535); }
  void Duration(std::string_view key);
  // A text or a list of texts.
  std::vector<std::string> Texts(std::string_view key);
  // The "tag" of this object, which must be there.
  std::string Tag();
  // A reference to a tag; absent or empty means none.
  void RefText(std::string_view key, TagKind kind);
  // A list of references, each of which must name a tag.
  void RefTexts(std::string_view key, TagKind kind);

  // Calls `each` with every element of a list and its place.
  template <class F>
  void List(std::string_view key, F each) {
    const base::json::Value* x = Get(key);
    if (x == nullptr) return;
    if (!x->is_array()) {
      r_.Fail(At(key), "want a list");
      return;
    }
    for (std::size_t i = 0; i < x->size(); ++i) each((*x)[i], DocAt(At(key), i));
  }

  // Calls `each` with a nested value when present.
  template <class F>
  void Nested(std::string_view key, F each) {
    if (const base::json::Value* x = Get(key)) each(*x, At(key));
  }

 private:
  DocReader& r_;
  const base::json::Value* v_ = nullptr;
  std::string where_;
};

}  // namespace calvimere::engine
