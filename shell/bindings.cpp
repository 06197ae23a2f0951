/*
 * Dispatches a page call by name to the matching invoker of a bound object and turns an exception
 * thrown there into an error that names the method; also builds the argument count and kind texts
 * that the wrappers in bindings.h report.
 */
#include "shell/bindings.h"

#include <exception>

namespace calvimere::shell {

namespace {

std::string_view kindOf(const json::Value& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return "boolean";
  // Floats are tested before numbers, so a JSON 1e3 reports "a fractional number" while 7 reports
  // "number".
  if (v.is_number_float()) return "a fractional number";
  if (v.is_number()) return "number";
  if (v.is_string()) return "string";
  if (v.is_array()) return "array";
  return "object";
}

}  // namespace

base::Result<json::Value> BoundObject::Call(std::string_view method, const json::Value& args) const {
  for (const auto& [name, invoke] : methods) {
    // Names are searched in order, and the first entry with this name is the one called.
    if (name != method) continue;
    // A throwing method must not take the program down with its thread.
    try {
      return invoke(args);
    } catch (const std::exception& e) {
      return base::Error::New(description.object + "." + name + ": " + e.what());
    }
  }
  return base::Error::New(description.object + "." + std::string(method) + ": no such method");
}

namespace detail {

std::string ArgumentCountText(std::string_view object, std::string_view method, std::size_t want, std::size_t got) {
  return std::string(object) + "." + std::string(method) + ": takes " + std::to_string(want) +
         (want == 1 ? " argument" : " arguments") + ", got " + std::to_string(got);
}

std::string ArgumentKindText(std::string_view object, std::string_view method, std::size_t index,
                             std::string_view want, const json::Value& got) {
  // The index arrives zero-based and is shown one-based, so the first argument reads "argument 1".
  return std::string(object) + "." + std::string(method) + ": argument " + std::to_string(index + 1) + " must be " +
         std::string(want) + ", got " + std::string(kindOf(got));
}

}  // namespace detail

}  // namespace calvimere::shell
