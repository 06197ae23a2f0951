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

}  // namespace

void NumberReader::significant(char d) {
  if (digits_ < keptDigits) {
    text_[3 + digits_++] = d;
  } else if (d != '0') {
    dropped_ = true;
  }
}

bool NumberReader::Take(int c) {
  if (!grammar_.Take(c)) return false;
  switch (grammar_.state()) {
    case NumberGrammar::State::minus:
      negative_ = true;
      break;
    case NumberGrammar::State::integer:
      // Every digit before the point is significant: the first is not a zero.
      significant(static_cast<char>(c));
      if (point_ < pointBound) ++point_;
      break;
    case NumberGrammar::State::fraction:
      if (digits_ == 0 && c == '0') {
        if (point_ > -pointBound) --point_;
      } else {
        significant(static_cast<char>(c));
      }
      break;
    case NumberGrammar::State::exponentSign:
      exponentNegative_ = c == '-';
      break;
    case NumberGrammar::State::exponent:
      exponent_ = exponent_ > (exponentBound - 9) / 10 ? exponentBound : exponent_ * 10 + (c - '0');
      break;
    default:
      break;
  }
  return true;
}

std::string_view NumberReader::Canonical() {
  const auto signed_ = [this](std::string_view text) { return negative_ ? text : text.substr(1); };
  if (!Whole()) return signed_("-0.");
  if (grammar_.state() == NumberGrammar::State::zero) return signed_("-0");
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
