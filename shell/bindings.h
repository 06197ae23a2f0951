// The binding table: which methods of the one bound object the page may call, with arguments converted from JSON
// and results converted to JSON, plus the records whose typed models the bindings generator writes.
//
//   shell::Bindings<App> b("App");
//   b.Method("Select", &App::Select)                 // Result<View> App::Select(std::string id)
//    .Record(shell::Record("Location").Field<std::string>("id").Omittable<std::string>("code"));
//   shell::BoundObject bound = b.Bind(app);          // app: std::shared_ptr<App>
//
// Argument kinds: bool, integers (integer literals in range only), double, std::string, json::Value (anything),
// std::optional<T> (null or T), std::vector<T>, and every type with a JSONType specialisation that has Read.
// Results: void, those kinds, base::Result<T> of them (an error rejects the call with its text), and every type
// with a JSONType specialisation that has Write.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace calvimere::shell {

namespace json = base::json;

// Specialise for a record: `static constexpr std::string_view ts = "View";`, `static json::Value Write(const T&)`
// and, when it may arrive as an argument, `static std::optional<T> Read(const json::Value&)`.
template <class T>
struct JSONType;

template <>
struct JSONType<bool> {
  static constexpr std::string_view ts = "boolean";
  static std::optional<bool> Read(const json::Value& v) {
    if (!v.is_boolean()) return std::nullopt;
    return v.get<bool>();
  }
  static json::Value Write(bool b) { return b; }
};

template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
struct JSONType<T> {
  static constexpr std::string_view ts = "number";
  static std::optional<T> Read(const json::Value& v) {
    if (v.is_number_unsigned()) {
      auto u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return std::nullopt;
      return static_cast<T>(u);
    }
    if (!v.is_number_integer()) return std::nullopt;
    auto i = v.get<std::int64_t>();
    if (!std::in_range<T>(i)) return std::nullopt;
    return static_cast<T>(i);
  }
  static json::Value Write(T i) { return i; }
};

template <>
struct JSONType<double> {
  static constexpr std::string_view ts = "number";
  static std::optional<double> Read(const json::Value& v) {
    if (!v.is_number()) return std::nullopt;
    return v.get<double>();
  }
  static json::Value Write(double d) { return d; }
};

template <>
struct JSONType<std::string> {
  static constexpr std::string_view ts = "string";
  static std::optional<std::string> Read(const json::Value& v) {
    if (!v.is_string()) return std::nullopt;
    return v.get<std::string>();
  }
  static json::Value Write(const std::string& s) { return s; }
};

template <>
struct JSONType<json::Value> {
  static constexpr std::string_view ts = "any";
  static std::optional<json::Value> Read(const json::Value& v) { return v; }
  static json::Value Write(const json::Value& v) { return v; }
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {
  using Inner = T;
};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {
  using Inner = T;
};

// The TypeScript text of a kind: "T | null" for optionals, "T[]" for lists.
template <class T>
std::string TypeText() {
  if constexpr (IsOptional<T>::value) {
    return TypeText<typename IsOptional<T>::Inner>() + " | null";
  } else if constexpr (IsVector<T>::value) {
    std::string inner = TypeText<typename IsVector<T>::Inner>();
    return (inner.find(' ') != std::string::npos ? "(" + inner + ")" : inner) + "[]";
  } else {
    return std::string(JSONType<T>::ts);
  }
}

template <class T>
struct JSONType<std::vector<T>> {
  static std::optional<std::vector<T>> Read(const json::Value& v) {
    if (!v.is_array()) return std::nullopt;
    std::vector<T> out;
    for (const auto& item : v) {
      auto one = JSONType<T>::Read(item);
      if (!one) return std::nullopt;
      out.push_back(std::move(*one));
    }
    return out;
  }
  static json::Value Write(const std::vector<T>& list) {
    json::Value out = json::Value::array();
    for (const auto& item : list) out.push_back(JSONType<T>::Write(item));
    return out;
  }
};

template <class T>
struct JSONType<std::optional<T>> {
  static std::optional<std::optional<T>> Read(const json::Value& v) {
    if (v.is_null()) return std::optional<T>();
    auto inner = JSONType<T>::Read(v);
    if (!inner) return std::nullopt;
    return std::optional<T>(std::move(*inner));
  }
  static json::Value Write(const std::optional<T>& v) { return v ? JSONType<T>::Write(*v) : json::Value(nullptr); }
};

// One field of a record model: its JSON key, its TypeScript type and whether the key may be left out.
struct FieldDesc {
  std::string key;
  std::string type;
  bool omittable = false;
};

struct RecordDesc {
  std::string name;
  std::vector<FieldDesc> fields;
};

// Builder of a record model, fields in declared order.
class Record {
 public:
  explicit Record(std::string name) { desc_.name = std::move(name); }
  // A key that is always present.
  template <class T>
  Record& Field(std::string key) {
    desc_.fields.push_back({std::move(key), TypeText<T>(), false});
    return *this;
  }
  // A key left out when empty.
  template <class T>
  Record& Omittable(std::string key) {
    desc_.fields.push_back({std::move(key), TypeText<T>(), true});
    return *this;
  }
  // A list of T.
  template <class T>
  Record& List(std::string key) {
    desc_.fields.push_back({std::move(key), TypeText<std::vector<T>>(), false});
    return *this;
  }
  const RecordDesc& desc() const { return desc_; }

 private:
  RecordDesc desc_;
};

// A bound method as the page sees it, with its conversion wrapped up.
struct MethodDesc {
  std::string name;
  std::vector<std::string> argTypes;  // TypeScript types, in order
  std::string resultType;             // "void" when there is none
};

// Everything the bindings generator needs, and nothing bound to an instance.
struct Description {
  std::string package = "main";
  std::string object;
  std::vector<MethodDesc> methods;
  std::vector<RecordDesc> records;
};

// A method call from the page: the JSON text of the answer (undefined as "null"), or an error for the rejection.
using Invoke = std::function<base::Result<json::Value>(const json::Value& args)>;

// The one object the page reaches, with its methods made callable from JSON.
struct BoundObject {
  Description description;
  std::vector<std::pair<std::string, Invoke>> methods;
  // The call's answer or its rejection text; refuses unknown methods and mismatched arguments.
  base::Result<json::Value> Call(std::string_view method, const json::Value& args) const;
};

namespace detail {

std::string ArgumentCountText(std::string_view object, std::string_view method, std::size_t want, std::size_t got);
std::string ArgumentKindText(std::string_view object, std::string_view method, std::size_t index,
                             std::string_view want, const json::Value& got);

template <class R>
struct ResultOf {
  using Value = R;
  static base::Result<json::Value> Wrap(R&& r) { return JSONType<R>::Write(r); }
};
template <>
struct ResultOf<void> {
  using Value = void;
};
template <class T>
struct ResultOf<base::Result<T>> {
  using Value = T;
  static base::Result<json::Value> Wrap(base::Result<T>&& r) {
    if (!r) return r.error();
    return JSONType<T>::Write(*r);
  }
};
template <>
struct ResultOf<base::Result<void>> {
  using Value = void;
  static base::Result<json::Value> Wrap(base::Result<void>&& r) {
    if (!r) return r.error();
    return json::Value(nullptr);
  }
};

template <class R>
std::string ResultText() {
  using V = typename ResultOf<R>::Value;
  if constexpr (std::is_void_v<V>) {
    return "void";
  } else {
    return TypeText<V>();
  }
}

}  // namespace detail

template <class T>
class Bindings {
 public:
  explicit Bindings(std::string object) { desc_.object = std::move(object); }

  template <class R, class... A>
  Bindings& Method(std::string name, R (T::*fn)(A...)) {
    return add<R, A...>(std::move(name), [fn](T& self, auto&&... a) -> R { return (self.*fn)(std::move(a)...); });
  }
  template <class R, class... A>
  Bindings& Method(std::string name, R (T::*fn)(A...) const) {
    return add<R, A...>(std::move(name), [fn](T& self, auto&&... a) -> R { return (self.*fn)(std::move(a)...); });
  }

  Bindings& Record(const shell::Record& r) {
    desc_.records.push_back(r.desc());
    return *this;
  }

  const Description& description() const { return desc_; }

  // The table applied to one object; the object lives as long as any call on it.
  BoundObject Bind(std::shared_ptr<T> self) const {
    BoundObject out;
    out.description = desc_;
    for (const auto& [name, make] : makers_) out.methods.emplace_back(name, make(self));
    return out;
  }

 private:
  template <class R, class... A, class F>
  Bindings& add(std::string name, F call) {
    MethodDesc m{name, {TypeText<std::decay_t<A>>()...}, detail::ResultText<R>()};
    desc_.methods.push_back(m);
    std::string object = desc_.object;
    makers_.emplace_back(name, [object, name, call](std::shared_ptr<T> self) -> Invoke {
      return [object, name, call, self](const json::Value& args) -> base::Result<json::Value> {
        constexpr std::size_t n = sizeof...(A);
        if (!args.is_array()) return base::Error::New(object + "." + name + ": the arguments must be a list");
        if (args.size() != n) return base::Error::New(detail::ArgumentCountText(object, name, n, args.size()));
        std::tuple<std::optional<std::decay_t<A>>...> converted;
        std::optional<base::Error> bad;
        readArgs<std::decay_t<A>...>(object, name, args, converted, bad, std::index_sequence_for<A...>{});
        if (bad) return *bad;
        return std::apply(
            [&](auto&... a) -> base::Result<json::Value> {
              if constexpr (std::is_void_v<R>) {
                call(*self, std::move(*a)...);
                return json::Value(nullptr);
              } else {
                return detail::ResultOf<R>::Wrap(call(*self, std::move(*a)...));
              }
            },
            converted);
      };
    });
    return *this;
  }

  template <class... D, class Tuple, std::size_t... I>
  static void readArgs(const std::string& object, const std::string& name, const json::Value& args, Tuple& out,
                       std::optional<base::Error>& bad, std::index_sequence<I...>) {
    (
        [&] {
          if (bad) return;
          using Arg = std::tuple_element_t<I, std::tuple<D...>>;
          auto v = JSONType<Arg>::Read(args[I]);
          if (!v) {
            std::string want = TypeText<Arg>();
            if constexpr (std::is_integral_v<Arg> && !std::is_same_v<Arg, bool>) want = "a whole number";
            bad = base::Error::New(detail::ArgumentKindText(object, name, I, want, args[I]));
            return;
          }
          std::get<I>(out) = std::move(*v);
        }(),
        ...);
  }

  Description desc_;
  std::vector<std::pair<std::string, std::function<Invoke(std::shared_ptr<T>)>>> makers_;
};

}  // namespace calvimere::shell
