/*
 * Follows a JSON text byte by byte without building it. Scanner::Step sorts each byte into a token
 * kind while keeping the nesting depth, whether a string, escape, number or word is open, and
 * whether the top-level value has ended. NumberGrammar finds a number's end at the first byte that
 * cannot go on with it, and EscapeReader reads what follows a backslash, which the repair code
 * also uses. Bytes must be given in order from the start of the text.
 */
#include "base/json_scan.h"

#include <algorithm>
#include <string_view>

#include "base/encoding.h"
#include "base/json_repair.h"

namespace calvimere::base::json {
namespace {

constexpr std::string_view byteOrderMark = "\xEF\xBB\xBF";
// true, false and null: the decoder tells a word by this many bytes.
constexpr std::uint8_t longestWord = 5;

constexpr bool isDigit(int c) { return c >= '0' && c <= '9'; }
constexpr bool isLetter(int c) { return c >= 'a' && c <= 'z'; }

}  // namespace

// Once a byte is refused, the grammar stays ended and refuses every later one. For "-0.5e+3" the
// states run start, minus, zero, dot, fraction, e, exponentSign, exponent; after a leading 0, a
// digit is refused.
bool NumberGrammar::Take(int c) {
  if (ended_) return false;
  const bool digit = isDigit(c);
  const bool exponentMark = c == 'e' || c == 'E';
  State next = state_;
  bool refused = false;
  switch (state_) {
    case State::start:
    case State::minus:
      if (c == '-' && state_ == State::start) {
        next = State::minus;
      } else if (c == '0') {
        next = State::zero;
      } else if (digit) {
        next = State::integer;
      } else {
        refused = true;
      }
      break;
    case State::zero:
    case State::integer:
      if (c == '.') {
        next = State::dot;
      } else if (exponentMark) {
        next = State::e;
      } else if (!digit || state_ == State::zero) {
        refused = true;
      }
      break;
    case State::dot:
    case State::fraction:
      if (digit) {
        next = State::fraction;
      } else if (exponentMark && state_ == State::fraction) {
        next = State::e;
      } else {
        refused = true;
      }
      break;
    case State::e:
    case State::exponentSign:
      if ((c == '+' || c == '-') && state_ == State::e) {
        next = State::exponentSign;
      } else if (digit) {
        next = State::exponent;
      } else {
        refused = true;
      }
      break;
    case State::exponent:
      refused = !digit;
      break;
  }
  if (refused) {
    ended_ = true;
    return false;
  }
  state_ = next;
  return true;
}

// The states a number may end in; "1.", "1e" and "-" are not whole.
bool NumberGrammar::Whole() const {
  return state_ == State::zero || state_ == State::integer || state_ == State::fraction || state_ == State::exponent;
}

// A negative digits_ means the byte right after the backslash: any byte but u completes a two-byte
// escape, checked no further here. After u, four hex digits build the value, so "00e9" gives 0xE9.
EscapeReader::Step EscapeReader::Take(char c) {
  if (digits_ < 0) {
    if (c != 'u') return Step::whole;
    digits_ = 0;
    value_ = 0;
    return Step::more;
  }
  const int d = HexDigit(c);
  if (d < 0) return Step::broken;
  value_ = value_ * 16 + d;
  return ++digits_ == 4 ? Step::whole : Step::more;
}

// A number or word is over; at depth zero it was the whole value.
void Scanner::scalarEnded() {
  inNumber_ = false;
  letters_ = 0;
  if (depth_ == 0) ended_ = true;
}

Scanner::Token Scanner::Step(char ch) {
  const auto c = static_cast<unsigned char>(ch);
  if (atStart_) {
    // A byte-order mark is taken one byte at a time at the start; a first byte that does not match
    // it is read as an ordinary byte.
    if (ch == byteOrderMark[marked_]) {
      atStart_ = ++marked_ < byteOrderMark.size();
      return Token::mark;
    }
    atStart_ = false;
    if (marked_ > 0) {
      // A mark cut short: the decoder refuses the text.
      started_ = true;
      return Token::other;
    }
  }
  if (inString_) return inString(c);
  // The byte that ends a number or word is not part of it, so it is read again below as a fresh
  // byte.
  if (inNumber_) {
    if (number_.Take(c)) return Token::number;
    scalarEnded();
  } else if (letters_ > 0) {
    if (isLetter(c)) {
      if (++letters_ == longestWord) scalarEnded();
      return Token::word;
    }
    scalarEnded();
  }
  return fresh(c);
}

// Lets the caller skip a run of plain string bytes in one step: the count up to the next quote or
// backslash, or all of `bytes`. It is zero outside a string or inside an escape.
std::size_t Scanner::TakeText(std::string_view bytes) {
  if (!inString_ || escaping_) return 0;
  const std::size_t n = std::min(bytes.find_first_of("\"\\"), bytes.size());
  if (n > 0) pairOpen_ = false;
  return n;
}

// A byte outside strings that no number or word goes on with.
Scanner::Token Scanner::fresh(unsigned char c) {
  if (IsSpace(static_cast<char>(c))) return Token::space;
  started_ = true;
  switch (c) {
    case '{':
    case '[':
      ++depth_;
      return Token::open;
    case '}':
    case ']':
      // A closer with nothing open is stray; closing the outermost container ends the value.
      if (depth_ == 0) return Token::other;
      if (--depth_ == 0) ended_ = true;
      return Token::close;
    case ':':
    case ',':
      return depth_ == 0 ? Token::other : Token::separator;
    case '"':
      inString_ = true;
      return Token::quote;
    default:
      break;
  }
  if (c == '-' || isDigit(c)) {
    number_ = NumberGrammar();
    (void)number_.Take(c);
    inNumber_ = true;
    return Token::numberStart;
  }
  if (isLetter(c)) {
    letters_ = 1;
    return Token::word;
  }
  return Token::other;
}

Scanner::Token Scanner::inString(unsigned char c) {
  if (escaping_) {
    switch (escape_.Take(static_cast<char>(c))) {
      case EscapeReader::Step::more:
        return Token::escaped;
      case EscapeReader::Step::whole:
        escaping_ = false;
        // A high surrogate half leaves a pair open for a low-half escape that may follow; any
        // other byte in the string closes it.
        pairOpen_ = IsHighHalf(escape_.value());
        return Token::escaped;
      case EscapeReader::Step::broken:
        escaping_ = false;
        pairOpen_ = false;
        return Token::other;
    }
  }
  if (c == '\\') {
    escaping_ = true;
    escape_ = EscapeReader();
    return Token::backslash;
  }
  pairOpen_ = false;
  if (c == '"') {
    inString_ = false;
    if (depth_ == 0) ended_ = true;
    return Token::endQuote;
  }
  return Token::text;
}

}  // namespace calvimere::base::json
