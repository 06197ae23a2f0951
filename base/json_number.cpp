#include "base/json_number.h"

#include <charconv>

namespace calvimere::base::json {
namespace {

// Beyond these the value is far outside any double either way. The point moves by one a byte, so its bound is never
// met; the exponent's is larger, so that a saturated exponent still outweighs any point.
constexpr std::int64_t pointBound = std::int64_t{1} << 60;
constexpr std::int64_t exponentBound = std::int64_t{1} << 61;
// 10^400 and more overflows a double; below 10^-400 a double is zero.
constexpr std::int64_t farExponent = 400;

bool isDigit(int c) { return c >= '0' && c <= '9'; }

}  // namespace

void NumberReader::significant(char d) {
  if (digits_ < keptDigits) {
    text_[3 + digits_++] = d;
  } else if (d != '0') {
    dropped_ = true;
  }
}

bool NumberReader::Take(int c) {
  if (ended_) return false;
  const bool digit = isDigit(c);
  const bool exponentMark = c == 'e' || c == 'E';
  state next = state_;
  bool refused = false;
  switch (state_) {
    case state::start:
    case state::minus:
      if (c == '-' && state_ == state::start) {
        next = state::minus;
      } else if (c == '0') {
        next = state::zero;
      } else if (digit) {
        next = state::integer;
      } else {
        refused = true;
      }
      break;
    case state::zero:
    case state::integer:
      if (c == '.') {
        next = state::dot;
      } else if (exponentMark) {
        next = state::e;
      } else if (!digit || state_ == state::zero) {
        refused = true;
      }
      break;
    case state::dot:
    case state::fraction:
      if (digit) {
        next = state::fraction;
      } else if (exponentMark && state_ == state::fraction) {
        next = state::e;
      } else {
        refused = true;
      }
      break;
    case state::e:
    case state::exponentSign:
      if ((c == '+' || c == '-') && state_ == state::e) {
        next = state::exponentSign;
        exponentNegative_ = c == '-';
      } else if (digit) {
        next = state::exponent;
      } else {
        refused = true;
      }
      break;
    case state::exponent:
      refused = !digit;
      break;
  }
  if (refused) {
    ended_ = true;
    return false;
  }
  taken_ = true;
  if (digit && next == state::integer) {
    // Every digit before the point is significant: the first is not a zero.
    significant(static_cast<char>(c));
    if (point_ < pointBound) ++point_;
  } else if (digit && next == state::fraction) {
    if (digits_ == 0 && c == '0') {
      if (point_ > -pointBound) --point_;
    } else {
      significant(static_cast<char>(c));
    }
  } else if (digit && next == state::exponent) {
    exponent_ = exponent_ > (exponentBound - 9) / 10 ? exponentBound : exponent_ * 10 + (c - '0');
  } else if (next == state::minus) {
    negative_ = true;
  }
  state_ = next;
  return true;
}

bool NumberReader::Whole() const {
  return state_ == state::zero || state_ == state::integer || state_ == state::fraction || state_ == state::exponent;
}

std::string_view NumberReader::Canonical() {
  const auto signed_ = [this](std::string_view text) { return negative_ ? text : text.substr(1); };
  if (!Whole()) return signed_("-0.");
  if (state_ == state::zero) return signed_("-0");
  if (digits_ == 0) return signed_("-0e0");
  const std::int64_t power = point_ + (exponentNegative_ ? -exponent_ : exponent_);
  if (power > farExponent) return signed_("-0.1e401");
  if (power < -farExponent) return signed_("-0e0");
  text_[0] = '-';
  text_[1] = '0';
  text_[2] = '.';
  std::size_t end = 3 + digits_;
  if (dropped_) text_[end++] = '1';
  text_[end++] = 'e';
  end = static_cast<std::size_t>(std::to_chars(&text_[end], text_.data() + text_.size(), power).ptr - text_.data());
  return signed_({text_.data(), end});
}

}  // namespace calvimere::base::json
