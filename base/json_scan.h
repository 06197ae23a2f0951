// The one place beside the decoder (nlohmann) that knows how the bytes of a JSON text divide: read one byte at a time
// in constant memory, for readers that must know where a value ends, or how far an escape goes, before the decoder
// sees the bytes. It tells only what framing needs (a number's grammar, an escape's bytes, the quotes of strings, the
// nesting, the byte-order mark at the very start, where the first value ends); the decoder judges all the rest.
//
//   json::Scanner s;
//   for (char c : bytes) {
//     if (s.Step(c) == json::Scanner::Token::other || s.ended()) break;  // the decoder can judge the value now
//   }
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace calvimere::base::json {

// The halves of a UTF-16 surrogate pair, as code units of \uXXXX escapes.
constexpr bool IsHighHalf(long unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
constexpr bool IsLowHalf(long unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// JSON's grammar of a number, one byte at a time.
class NumberGrammar {
 public:
  // Where the bytes taken stand: `start` before any, then named by what the last byte taken was.
  enum class State : std::uint8_t { start, minus, zero, integer, dot, fraction, e, exponentSign, exponent };

  // Takes `c` when it continues the number; else answers false and from then on takes nothing more. `c` outside
  // 0..255 (an end of stream) is never taken.
  bool Take(int c);
  State state() const { return state_; }
  // The bytes taken form a whole number ("1", "-0.5e3"); false also for none at all.
  bool Whole() const;

 private:
  State state_ = State::start;
  bool ended_ = false;
};

// The bytes of one escape after its backslash: one byte, or "u" and four hex digits.
class EscapeReader {
 public:
  enum class Step : std::uint8_t { more, whole, broken };
  // Takes the next byte: `more` while a \u escape lacks digits, `whole` at the escape's last byte, `broken` at a
  // byte that is no hex digit where one must be (that byte is no part of the escape).
  Step Take(char c);
  // Once the escape is whole: the code unit of a \uXXXX escape, -1 for any other.
  long value() const { return value_; }

 private:
  int digits_ = -1;  // hex digits taken, -1 before the "u"
  long value_ = -1;
};

// The bytes of a JSON text, each named as it comes.
class Scanner {
 public:
  enum class Token : std::uint8_t {
    mark,         // a byte of the byte-order mark, which only the very start of a text may hold (a decoder takes it)
    space,        // white space between tokens
    open,         // "{" or "[" (depth() counts it)
    close,        // "}" or "]" that closes an open one
    separator,    // ":" or "," inside an object or list
    quote,        // the quote that opens a string
    text,         // a byte of a string's text
    backslash,    // the backslash that begins an escape in a string
    escaped,      // a byte of an escape after its backslash
    endQuote,     // the quote that closes a string
    numberStart,  // the first byte of a number
    number,       // a later byte of the same number
    word,         // a letter outside strings: of true, false or null, or of no value (the decoder tells)
    other,        // a byte that no JSON text holds here
  };

  Token Step(char c);
  // Takes the bytes at the front of `bytes` that Step would name text, one after the other (none unless the scanner is
  // inside a string and not in an escape), and answers how many: a run of text at the speed of a search.
  std::size_t TakeText(std::string_view bytes);

  // Objects and lists open.
  std::size_t depth() const { return depth_; }
  // A byte other than the mark and white space has come.
  bool started() const { return started_; }
  // The first value is whole: with the last byte taken (its closing quote or bracket, a word's fifth letter), or just
  // before it (the byte ended a number or word). No word is longer than five letters, so its first five bytes let the
  // decoder judge it.
  bool ended() const { return ended_; }
  // The first value is a number or word that has not ended: only the end of the text ends it.
  bool scalarOpen() const { return depth_ == 0 && !ended_ && (inNumber_ || letters_ > 0); }
  // In a string, the last escape was a high surrogate half and nothing but a backslash has come since: an escaped
  // low half that follows makes a pair with it.
  bool pairOpen() const { return pairOpen_; }

 private:
  Token fresh(unsigned char c);
  Token inString(unsigned char c);
  void scalarEnded();

  std::size_t depth_ = 0;
  std::uint8_t marked_ = 0;  // bytes of the mark so far, while every byte has been one
  bool atStart_ = true;
  bool started_ = false;
  bool ended_ = false;
  bool inString_ = false;
  bool escaping_ = false;
  bool pairOpen_ = false;
  bool inNumber_ = false;
  std::uint8_t letters_ = 0;  // of the word being read
  EscapeReader escape_;
  NumberGrammar number_;
};

}  // namespace calvimere::base::json
