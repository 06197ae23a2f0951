#include "base/json_number.h"

#include <array>
#include <charconv>

namespace calvimere::base::json {
namespace {

// Beyond these the value is far outside any double either way. The point moves by one a byte, so its bound is never
// met; the exponent's is larger, so that a saturated exponent still outweighs any point.
constexpr std::int64_t pointBound = std::int64_t{1} << 60;
constexpr std::int64_t exponentBound = std::int64_t{1} << 61;
// 10^400 and more overflows a double; below 10^-400 a double is zero.
constexpr std::int64_t farExponent = 400;

constexpr std::array<bool, 256> numberBytes = [] {
  std::array<bool, 256> t{};
  for (const char c : std::string_view("0123456789+-.eE")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();
bool numberByte(char c) { return numberBytes[static_cast<unsigned char>(c)]; }

// Whether `text` holds a run of more than `bytes` bytes that a number may be made of: a number is such a run, so a
// text without one needs no closer look. Such a run covers two neighbouring points of a grid of half that spacing, so
// only there is a run measured: most texts are passed over a few bytes in a thousand.
bool hasLongRun(std::string_view text, std::size_t bytes) {
  const std::size_t step = bytes / 2;
  for (std::size_t k = step; k < text.size(); k += step) {
    if (!numberByte(text[k]) || !numberByte(text[k - step])) continue;
    std::size_t from = k;
    std::size_t to = k;
    while (from > 0 && numberByte(text[from - 1])) --from;
    while (to < text.size() && numberByte(text[to])) ++to;
    if (to - from > bytes) return true;
  }
  return false;
}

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

std::optional<ShortNumbers> ShortNumbers::Of(std::string_view text) {
  if (!hasLongRun(text, longNumber)) return std::nullopt;
  // The long numbers first, so that the short text is made at its size.
  struct Long {
    std::size_t start, end;
    std::string shortText;
  };
  std::vector<Long> found;
  std::size_t dropped = 0;
  Scanner scan;
  std::size_t i = 0;
  while (i < text.size()) {
    i += scan.TakeText(text.substr(i));
    if (i >= text.size()) break;
    Scanner::Token t = scan.Step(text[i]);
    // The byte that ends a number is taken by the scanner too, and may begin the next one.
    while (t == Scanner::Token::numberStart) {
      const std::size_t start = i++;
      t = Scanner::Token::space;
      while (i < text.size() && (t = scan.Step(text[i])) == Scanner::Token::number) ++i;
      if (i - start <= longNumber) continue;
      NumberReader n;
      for (std::size_t k = start; k < i; ++k) (void)n.Take(static_cast<unsigned char>(text[k]));
      found.push_back({start, i, std::string(n.Canonical())});
      dropped += i - start - found.back().shortText.size();
    }
    ++i;
  }
  if (found.empty()) return std::nullopt;
  ShortNumbers out;
  out.text_.reserve(text.size() - dropped);
  out.cuts_.reserve(found.size());
  std::size_t copied = 0;
  for (const Long& l : found) {
    out.text_.append(text.substr(copied, l.start - copied));
    out.cuts_.push_back({out.text_.size(), l.shortText.size(), l.end - l.start - l.shortText.size()});
    out.text_.append(l.shortText);
    copied = l.end;
  }
  out.text_.append(text.substr(copied));
  return out;
}

std::size_t ShortNumbers::OriginalOffset(std::size_t offset) const {
  std::size_t shift = 0;
  for (const Cut& c : cuts_) {
    if (offset < c.at) break;
    if (offset < c.at + c.size) return c.at + shift + c.size + c.dropped - 1;
    shift += c.dropped;
  }
  return offset + shift;
}

}  // namespace calvimere::base::json
