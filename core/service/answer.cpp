/*
 * Reads account-API answers loosely. Parse decodes a body once into a shared tree, and any failure
 * or non-object gives the empty answer, flagged when memory ran out. Each part read from an answer
 * points into that same tree and shares ownership of it, so a part stays valid after its parent is
 * gone. The typed readers go through Get and return a zero value when the key is missing or holds
 * the wrong kind.
 */
#include "core/service/answer.h"

#include <cmath>
#include <limits>

namespace calvimere::core {

std::int64_t CutToInt(double d) {
  // A NaN would pass neither range check, so it is handled first.
  if (std::isnan(d)) return 0;
  // 2^63 is exact as a double; anything at or beyond it (or below -2^63) cannot be converted without overflow.
  constexpr double limit = 9223372036854775808.0;
  // INT64_MAX rounds up to 2^63 as a double, so `>=` also catches it. -2^63 itself is exact and in
  // range, so only values below it saturate.
  if (d >= limit) return std::numeric_limits<std::int64_t>::max();
  if (d < -limit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(std::trunc(d));
}

Answer::Answer() = default;

Answer Answer::Parse(std::string_view body) {
  auto v = base::json::Parse(body);
  if (!v) {
    Answer none;
    none.outOfMemory_ = v.error().Has(base::json::outOfMemory);
    return none;
  }
  if (!v->value().is_object()) return Answer();
  // Shared ownership keeps every pointer into the tree valid for as long as any part of it is
  // held.
  auto doc = std::make_shared<const base::json::Tree>(std::move(*v));
  const base::json::Value* top = &doc->value();
  return Answer(std::move(doc), top);
}

Answer Answer::Of(const base::json::Value& v) {
  if (!v.is_object()) return Answer();
  auto doc = std::make_shared<const base::json::Tree>(base::json::Value(v));
  const base::json::Value* top = &doc->value();
  return Answer(std::move(doc), top);
}

const base::json::Value& Answer::JSON() const {
  // A static value, so the reference stays valid for an empty answer.
  static const base::json::Value empty = base::json::Value::object();
  return v_ != nullptr ? *v_ : empty;
}

const base::json::Value* Answer::Get(std::string_view key) const {
  if (v_ == nullptr) return nullptr;
  auto it = v_->find(std::string(key));
  return it == v_->end() ? nullptr : &*it;
}

std::string Answer::Text(std::string_view key) const {
  const auto* v = Get(key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

double Answer::Number(std::string_view key) const {
  const auto* v = Get(key);
  return v != nullptr && v->is_number() ? v->get<double>() : 0.0;
}

std::int64_t Answer::Int(std::string_view key) const { return CutToInt(Number(key)); }

bool Answer::Bool(std::string_view key) const {
  const auto* v = Get(key);
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

Answer Answer::Object(std::string_view key) const {
  const auto* v = Get(key);
  // The part shares `doc_`, which keeps the whole tree alive while only the part is held.
  return v != nullptr && v->is_object() ? Answer(doc_, v) : Answer();
}

std::vector<base::json::Value> Answer::List(std::string_view key) const {
  const auto* v = Get(key);
  if (v == nullptr || !v->is_array()) return {};
  return std::vector<base::json::Value>(v->begin(), v->end());
}

std::vector<Answer> Answer::Objects(std::string_view key) const {
  std::vector<Answer> out;
  const auto* v = Get(key);
  if (v == nullptr || !v->is_array()) return out;
  for (const auto& item : *v) {
    // Pointers to the array's items stay valid because the tree they lie in is immutable and
    // shared.
    if (item.is_object()) out.push_back(Answer(doc_, &item));
  }
  return out;
}

bool Answer::IsText(std::string_view key) const {
  const auto* v = Get(key);
  return v != nullptr && v->is_string();
}

bool Answer::IsNumber(std::string_view key) const {
  const auto* v = Get(key);
  return v != nullptr && v->is_number();
}

bool Answer::IsList(std::string_view key) const {
  const auto* v = Get(key);
  return v != nullptr && v->is_array();
}

bool Answer::IsObject(std::string_view key) const {
  const auto* v = Get(key);
  return v != nullptr && v->is_object();
}

}  // namespace calvimere::core
