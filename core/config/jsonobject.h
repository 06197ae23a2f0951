// Building blocks for the engine document: objects whose keys are unique by construction are filled by appending,
// with room reserved up front (base::json::ObjectWithRoom), instead of the map's look-up and regrowth on every key.
// Callers put the keys in byte order, the order the document is written in, so the writer's sort finds them in place.
//
//   base::json::Value o = base::json::ObjectWithRoom(2);
//   put(o, "tag", "direct");
//   put(o, "type", "direct");
#pragma once

#include <cassert>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace calvimere::core {

// `key` must not be in `obj` yet, and `obj` must have room for it: a Debug build stops at a room miscounted.
inline void put(base::json::Value& obj, std::string_view key, base::json::Value value) {
  auto& members = obj.get_ref<base::json::Value::object_t&>();
  assert(members.size() < members.capacity() && "the object was made with too little room");
  members.emplace_back(std::string(key), std::move(value));
}

inline base::json::Value newArray(std::size_t items) {
  base::json::Value v = base::json::Value::array();
  v.get_ref<base::json::Value::array_t&>().reserve(items);
  return v;
}

inline base::json::Value textArray(const std::vector<std::string>& list) {
  base::json::Value v = newArray(list.size());
  for (const auto& s : list) v.push_back(s);
  return v;
}

}  // namespace calvimere::core
