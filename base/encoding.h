// Integers (T4), base64 (T5) and hex: strict readers, exact writers.
//
//   ParseInt("-12") == -12;  ParseInt(" 1") == nullopt;  DecodeBase64("YQ==") == "a";  Hex("\x0f") == "0f"
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace calvimere::base {

// Optional '+' or '-', then one or more ASCII digits, in the signed 64-bit range; nothing else (no blanks).
std::optional<std::int64_t> ParseInt(std::string_view s);

// Standard alphabet with '=' padding.
std::string EncodeBase64(std::string_view bytes);
// Strict: standard alphabet, padding required and checked (unused bits zero), CR and LF skipped anywhere, any other
// character fails.
std::optional<std::string> DecodeBase64(std::string_view text);
// The same written to `out`, which has room for text.size() / 4 * 3 bytes; the number of bytes written.
std::optional<std::size_t> DecodeBase64To(std::string_view text, char* out);

// Lower-case hex of the bytes.
std::string Hex(std::string_view bytes);
// The value of one hex digit (0-9, a-f, A-F), or -1 for any other byte.
constexpr int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace calvimere::base
