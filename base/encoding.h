// Integers, base64 and hex: strict readers, exact writers.
//
//   ParseInt("-12") == -12;  ParseInt(" 1") == nullopt;  DecodeBase64("YQ==") == "a";  Hex("\x0f") == "0f"
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/ascii.h"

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
// The value of one hex digit, or -1 for any other byte.
using ascii::HexDigit;

}  // namespace calvimere::base
