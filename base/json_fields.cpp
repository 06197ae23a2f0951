/*
 * Reads typed fields out of one JSON object that the reader points to but does not own, so the
 * object must outlive it. Each optional overload looks the key up with Get, which treats an absent
 * key and null alike, checks the kind, then either sets the target or records a failure. Each
 * plain-target overload runs the optional one into a local and copies only when that local was
 * set. A failure is sticky and leaves the target alone.
 */
#include <limits>

#include "base/json.h"

namespace calvimere::base::json {

Fields::Fields(const Value& object) : obj_(&object) {
  if (!object.is_object()) ok_ = false;
}

void Fields::fail(std::string_view key) {
  // Only the first failing key is kept; later failures just keep ok_ false.
  if (ok_) failedKey_ = std::string(key);
  ok_ = false;
}

const Value* Fields::Get(std::string_view key) const {
  // A reader built on a non-object finds nothing, so every accessor then leaves its target
  // unchanged.
  if (!obj_->is_object()) return nullptr;
  const auto it = obj_->find(std::string(key));
  if (it == obj_->end() || it->is_null()) return nullptr;
  return &*it;
}

namespace {

// The library keeps non-negative integer literals unsigned and 1.0 or 1e3 as floats: only true integers in range pass.
std::optional<std::int64_t> integer(const Value& v) {
  if (v.type() == Value::value_t::number_integer) return v.get<std::int64_t>();
  if (v.type() == Value::value_t::number_unsigned) {
    const auto u = v.get<std::uint64_t>();
    // 9223372036854775807 passes; 9223372036854775808 is above the maximum and falls through to
    // nullopt.
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(u);
  }
  return std::nullopt;
}

std::optional<std::vector<std::string>> texts(const Value& v) {
  if (!v.is_array()) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const Value& item : v) {
    // One non-text item discards the whole list, so the target is never half-filled.
    if (!item.is_string()) return std::nullopt;
    out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace

Fields& Fields::Int(std::string_view key, std::int64_t& out) {
  std::optional<std::int64_t> v;
  // The local stays empty when the key is absent, null or of the wrong kind, so `out` keeps its
  // prior value.
  Int(key, v);
  if (v) out = *v;
  return *this;
}

Fields& Fields::Int(std::string_view key, std::optional<std::int64_t>& out) {
  const Value* v = Get(key);
  if (v == nullptr) return *this;
  if (auto i = integer(*v)) {
    out = *i;
  } else {
    fail(key);
  }
  return *this;
}

Fields& Fields::Bool(std::string_view key, bool& out) {
  std::optional<bool> v;
  Bool(key, v);
  if (v) out = *v;
  return *this;
}

Fields& Fields::Bool(std::string_view key, std::optional<bool>& out) {
  const Value* v = Get(key);
  if (v == nullptr) return *this;
  if (v->is_boolean()) {
    out = v->get<bool>();
  } else {
    fail(key);
  }
  return *this;
}

Fields& Fields::Text(std::string_view key, std::string& out) {
  std::optional<std::string> v;
  Text(key, v);
  if (v) out = std::move(*v);
  return *this;
}

Fields& Fields::Text(std::string_view key, std::optional<std::string>& out) {
  const Value* v = Get(key);
  if (v == nullptr) return *this;
  if (v->is_string()) {
    out = v->get<std::string>();
  } else {
    fail(key);
  }
  return *this;
}

Fields& Fields::Texts(std::string_view key, std::optional<std::vector<std::string>>& out) {
  const Value* v = Get(key);
  if (v == nullptr) return *this;
  if (auto list = texts(*v)) {
    // An empty array gives a set, empty vector, which stays distinct from null.
    out = std::move(*list);
  } else {
    fail(key);
  }
  return *this;
}

Fields& Fields::Texts(std::string_view key, std::vector<std::string>& out) {
  std::optional<std::vector<std::string>> v;
  Texts(key, v);
  if (v) out = std::move(*v);
  return *this;
}

}  // namespace calvimere::base::json
