// Answers of the account API read loosely: one JSON object whose values are taken only when they have the expected
// kind; a missing or mistyped key reads as empty text, 0, false or an empty list, never as an error. Every number is a
// double. A body that is empty, not JSON or not an object reads as an empty object.
//
//   core::Answer a = core::Answer::Parse(body);
//   std::string email = a.Text("email");
//   std::int64_t used = a.Int("used_bytes");          // 1.9 -> 1, 1e300 -> INT64_MAX
//   for (const core::Answer& m : a.Objects("messages")) show(m.Text("title"));
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace calvimere::core {

// Cuts a double toward zero to a whole number; values beyond the signed 64-bit range saturate, NaN gives 0.
std::int64_t CutToInt(double d);

// An answer and the parts read from it share the one decoded document: reading a part copies nothing.
class Answer {
 public:
  Answer();  // the empty object
  // The object in `body`; anything else gives the empty object, and so does memory running out (RanOutOfMemory).
  static Answer Parse(std::string_view body);
  // A copy of `v` when it is an object, else the empty object.
  static Answer Of(const base::json::Value& v);

  std::string Text(std::string_view key) const;
  double Number(std::string_view key) const;
  std::int64_t Int(std::string_view key) const;  // CutToInt(Number(key))
  bool Bool(std::string_view key) const;
  Answer Object(std::string_view key) const;
  // The items of the list under `key` (empty when it is not a list).
  std::vector<base::json::Value> List(std::string_view key) const;
  // The items of that list that are objects, in order; others are skipped.
  std::vector<Answer> Objects(std::string_view key) const;

  bool IsText(std::string_view key) const;
  bool IsNumber(std::string_view key) const;
  bool IsList(std::string_view key) const;
  bool IsObject(std::string_view key) const;

  // The raw value under `key`, or nullptr when the key is missing.
  const base::json::Value* Get(std::string_view key) const;
  const base::json::Value& JSON() const;
  bool Empty() const { return v_ == nullptr || v_->empty(); }
  // Whether the parsed body (or the value given to Of) was a JSON object, as opposed to read as the empty one.
  bool WasObject() const { return v_ != nullptr; }
  // Parse found no memory to read the body with: it may well have been an object.
  bool RanOutOfMemory() const { return outOfMemory_; }

 private:
  Answer(std::shared_ptr<const base::json::Tree> doc, const base::json::Value* v) : doc_(std::move(doc)), v_(v) {}

  std::shared_ptr<const base::json::Tree> doc_;  // what v_ lies in
  const base::json::Value* v_ = nullptr;         // this object, or none for the empty one
  bool outOfMemory_ = false;
};

}  // namespace calvimere::core
