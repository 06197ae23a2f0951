// ASCII character classes, the same whatever the locale (unlike <cctype>, which also takes no plain char safely).
// Bytes of 0x80 and above are in none of them.
//
//   ascii::IsDigit('7');  ascii::HexDigit('b') == 11;  ascii::IsSpace('\v')
#pragma once

namespace calvimere::base::ascii {

constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The value of one hex digit (0-9, a-f, A-F), or -1 for any other byte.
constexpr int HexDigit(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr bool IsHexDigit(char c) { return HexDigit(c) >= 0; }

// Blank, \t, \n, \v, \f and \r: the C locale's white space. JSON's, which is narrower, is json::IsSpace.
constexpr bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace calvimere::base::ascii
