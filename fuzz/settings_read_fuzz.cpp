// The settings reader: any bytes read as settings (empty when damaged), and what it read writes and reads back
// unchanged.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/state/store.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace calvimere::core;
  const State s = decodeState(std::string_view(reinterpret_cast<const char*>(data), size));
  const std::string text = encodeState(s);
  if (decodeState(text) != s) __builtin_trap();
  if (encodeState(decodeState(text)) != text) __builtin_trap();
  return 0;
}
