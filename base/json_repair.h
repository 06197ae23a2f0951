// The one repair every JSON reader applies to its bytes before the decoder sees them, so that bad text inside a string
// reads as U+FFFD instead of failing the document:
//   - each byte that is not part of a valid UTF-8 sequence becomes U+FFFD (three bytes: EF BF BD), as a decoder that
//     skips one byte would;
//   - each \uXXXX escape of a lone UTF-16 surrogate half becomes \ufffd (the text keeps its length); a high half
//     directly followed by an escaped low half is a pair and stays.
// A backslash and the byte after it always go together, inside strings and out, so "\\ud800" holds no escape. The
// decoder (nlohmann) then does all the rest: escapes, pairs, syntax.
//
// A whole text:
//   if (json::NeedsRepair(text)) { std::string fixed = json::Repaired(text); parse(fixed); } else parse(text);
//
// A stream, as its bytes arrive in chunks of any size (a chunk may end inside a UTF-8 sequence or a \uXXXX escape):
//   json::Repair repair;
//   std::string ready;                               // repaired bytes for the decoder
//   while ((n = read(fd, chunk, sizeof chunk)) > 0) {
//     repair.Feed({chunk, n}, ready);                // appends; holds back at most 11 bytes until the next Feed
//     hand `ready` to the decoder, then ready.clear();
//   }
//   repair.Finish(ready);                            // at the end of the stream: what was held back, repaired
// Nothing that ends a JSON value is ever held back (no value ends inside a character or an escape), so a reader that
// stops at the end of a value never waits for bytes that do not come. Feeding a text in any pieces gives exactly
// Repaired(text).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace calvimere::base::json {

// JSON's own white space between tokens: blank, \t, \n and \r (not the Unicode white space of base::IsSpace).
constexpr bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Whether Repaired(text) differs from `text`; it reads the text without copying it.
bool NeedsRepair(std::string_view text);

// The whole text repaired.
std::string Repaired(std::string_view text);

// The offset in `original` of the byte at `repairedOffset` of Repaired(original) (each bad byte grew to three); an
// offset inside a grown byte maps to that byte, one past the end to one past the end.
std::size_t OriginalOffset(std::string_view original, std::size_t repairedOffset);

// The repair of a stream fed in pieces.
class Repair {
 public:
  // Appends the repaired form of `bytes` to `out`, except for a tail that the next bytes may complete (a partial
  // UTF-8 sequence, a backslash, a partial escape, or a high half whose low half may follow), at most 11 bytes, which
  // is kept here and repaired with the next Feed or at Finish.
  void Feed(std::string_view bytes, std::string& out);
  // The stream has ended: appends what was held back, repaired as the end of a text.
  void Finish(std::string& out);
  // How many bytes are held back now.
  std::size_t held() const { return held_.size(); }

 private:
  std::string held_;
};

}  // namespace calvimere::base::json
