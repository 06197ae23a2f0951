// One JSON number read a byte at a time in constant memory (by the grammar of base/json_scan.h): whether the bytes so
// far are a number, could still become one, or cannot; and a short text that the JSON library accepts or refuses as it would the whole number (too large
// for a double: refused), so that a reader can hand the library that text in place of a number of any length.
//
//   json::NumberReader n;
//   while (n.Take(in.peek())) in.skip();     // stops at the first byte that does not continue the number
//   give(n.Canonical());                     // e.g. "0.1e401" for 1000 digits, "0.15e2" for "15"
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_scan.h"

namespace calvimere::base::json {

class NumberReader {
 public:
  // Leaves the digit buffer unfilled: a reader made for each of many short numbers costs no more than they do.
  NumberReader() noexcept {}  // NOLINT(modernize-use-equals-default)

  // As many significant digits as a double needs to round exactly as the whole number would (a halfway point between
  // two doubles has at most 768), with room to spare.
  static constexpr std::size_t keptDigits = 800;

  // Takes `c` when it continues the number (by the grammar of a JSON number); else answers false and from then on
  // takes nothing more. `c` outside 0..255 (an end of stream) is never taken.
  bool Take(int c);

  // The bytes taken form a whole number ("1", "-0.5e3"); false also for none at all.
  bool Whole() const { return grammar_.Whole(); }
  // The bytes taken are no number but are the beginning of one ("-", "1.", "1e+").
  bool Partial() const { return grammar_.state() != NumberGrammar::State::start && !Whole(); }

  // A short text that the library takes as it takes the bytes taken, followed by the same bytes. For a whole number
  // its value as far as a double can tell: sign, up to `keptDigits` digits and one nonzero digit more when any digit
  // after them was nonzero, and the exponent with the digits' position folded in ("0.15e2" for "15"); "0.1e401" when
  // the value is 10^400 or more, "0e0" when it is zero or below 10^-400. A bare zero stays "0", and every other text
  // ends in an exponent's digit, so that no byte that ended the number continues the text. For the beginning of a
  // number "0.", which the library refuses at the byte after it as it refuses the beginning. Every text is signed as
  // the number is and begins with "-" or "0": its first byte can be handed on before the rest of the number is read.
  // The text lives as long as the reader.
  std::string_view Canonical();

 private:
  void significant(char d);

  NumberGrammar grammar_;
  bool negative_ = false;
  bool dropped_ = false;       // a nonzero digit came after the kept ones
  bool exponentNegative_ = false;
  std::size_t digits_ = 0;     // significant digits kept, from text_[3] on
  std::int64_t point_ = 0;     // the value is 0.DIGITS times ten to the power of point_ and the exponent; saturated
  std::int64_t exponent_ = 0;  // the written exponent's magnitude, saturated
  // "-0." and the kept digits, then room for a sticky digit and the exponent; filled only as far as written.
  std::array<char, 3 + keptDigits + 16> text_;
};

// A JSON text whose numbers longer than `longNumber` bytes each stand as their Canonical text, which the decoder reads
// as it reads the whole number: its own reading of a number copies the token several times, so a text of one long
// number would cost many times its size. Strings are left as they are.
class ShortNumbers {
 public:
  static constexpr std::size_t longNumber = 4096;

  // Nothing when no number of `text` is that long.
  static std::optional<ShortNumbers> Of(std::string_view text);

  const std::string& text() const { return text_; }
  // The offset in the original text of the byte at `offset` of text(); a byte of a short number maps to the last byte
  // of the number it stands for (the decoder tells a number's faults there or after it), one past the end to one past
  // the end.
  std::size_t OriginalOffset(std::size_t offset) const;

 private:
  struct Cut {
    std::size_t at;       // where the short number begins in text()
    std::size_t size;     // its length
    std::size_t dropped;  // bytes of the original number beyond that
  };
  std::string text_;
  std::vector<Cut> cuts_;
};

}  // namespace calvimere::base::json
