// Text rules shared by every package: Unicode trimming and word splitting, letter case, %q quoting,
// UTF-8 repair.
//
//   TrimSpace("\u3000 a b \t") == "a b";   Quote("a\"b\n") == "\"a\\\"b\\n\"";
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace calvimere::base {

// Unicode White_Space: \t \n \v \f \r, blank, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000. Not U+200B or U+FEFF; invalid bytes are never white space.
bool IsSpace(char32_t c);
std::string_view TrimSpace(std::string_view s);
// Words separated by runs of white space.
std::vector<std::string_view> SplitFields(std::string_view s);

// Per code point simple case mapping; invalid bytes are copied unchanged.
std::string ToLower(std::string_view s);
// ToLower's mapping appended to `out`, for callers that reuse one buffer.
void AppendLower(std::string& out, std::string_view s);
std::string ToUpper(std::string_view s);
// Equal under per code point simple case folding; an invalid byte only equals itself.
bool EqualFold(std::string_view a, std::string_view b);
// ASCII-only folding (A-Z); every other byte must match exactly.
bool EqualFoldASCII(std::string_view a, std::string_view b);
bool ContainsFoldASCII(std::string_view s, std::string_view needle);

// %q: the text in double quotes; \" and \\; \a \b \f \n \r \t \v; other bytes below 0x20, 0x7f and invalid bytes as
// \xNN; code points that do not print (printing = categories L, M, N, P, S and U+0020) as \uXXXX or \UXXXXXXXX;
// lower-case hex.
std::string Quote(std::string_view s);

// The first `most` bytes of `s` at most, cut where no UTF-8 character is split.
std::string_view Beginning(std::string_view s, std::size_t most);
// A text that a peer sent, as an answer or a log line quotes it: %q of its first 64 bytes (Beginning), and "..." after
// the closing quote when there was more, so that no message grows with what it quotes.
std::string QuoteBeginning(std::string_view s);

// One shell word: the text in single quotes, each single quote inside as '\''.
std::string ShellQuote(std::string_view s);

// Invalid UTF-8 sequences each replaced by U+FFFD (one per bad byte, as a decoder that skips one byte would).
std::string ToValidUTF8(std::string_view s);
bool IsValidUTF8(std::string_view s);
// Whether every byte is below 0x80.
bool IsASCII(std::string_view s);

// Decodes one code point at s[i]: returns it and advances `i`; an invalid byte gives 0xFFFD and `bad` = true, i += 1.
char32_t DecodeRune(std::string_view s, std::size_t& i, bool& bad);
void AppendRune(std::string& out, char32_t c);

}  // namespace calvimere::base
