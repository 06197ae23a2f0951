// Result<T>: a value or an Error. Results cannot be ignored, and a default-made result does not exist, so no code path
// reports success by accident.
//
//   base::Result<int> r = ParseInt("42");
//   if (!r) return r.error();
//   use(*r);
//   base::Result<void> done = base::Ok();
#pragma once

#include <optional>
#include <utility>
#include <variant>

#include "base/error.h"

namespace calvimere::base {

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

struct OkTag {};
inline OkTag Ok() { return {}; }

template <>
class [[nodiscard]] Result<void> {
 public:
  Result(OkTag) {}                                      // NOLINT(google-explicit-constructor)
  Result(Error error) : err_(std::move(error)) {}       // NOLINT(google-explicit-constructor)

  bool ok() const { return !err_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *err_; }

 private:
  std::optional<Error> err_;
};

}  // namespace calvimere::base
