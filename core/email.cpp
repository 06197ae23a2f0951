/*
 * Checks one mail address with a hand-written recursive-descent parser over a string_view.
 * addrSpec picks a quoted-string or dot-atom local part, then after '@' a domain literal or a
 * dot-atom. Each method moves the shared cursor i_ and returns false at the first byte it rejects.
 * parseMailbox strips one pair of angle brackets and requires the parser to stop exactly at the
 * end, then returns the address text as written.
 */
#include "core/email.h"

#include "base/text.h"

namespace calvimere::core {

namespace {

// The ASCII atext set: letters, digits and these symbols. Space, '.', '@', '"', '(' and the other
// specials are excluded, so they end an atom.
bool isAtext(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+': case '-': case '/':
    case '=': case '?': case '^': case '_': case '`': case '{': case '|': case '}': case '~':
      return true;
    default:
      return false;
  }
}

// Hand-written: no library on this system parses a single RFC 5322 mailbox.
class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  bool atEnd() const { return i_ >= s_.size(); }
  bool eat(char c) {
    if (atEnd() || s_[i_] != c) return false;
    ++i_;
    return true;
  }
  std::size_t pos() const { return i_; }

  // 1*atext *("." 1*atext); non-ASCII must be valid UTF-8.
  bool dotAtom() {
    // Each pass reads one atom. An empty atom fails, so "a..b", ".a" and a trailing "a." are all
    // rejected.
    for (;;) {
      const std::size_t start = i_;
      while (!atEnd()) {
        const auto c = static_cast<unsigned char>(s_[i_]);
        if (c < 0x80) {
          if (!isAtext(c)) break;
          ++i_;
          continue;
        }
        // A byte of 0x80 or above starts a UTF-8 sequence. DecodeRune moves the copy j past it,
        // and bad rejects an invalid sequence.
        bool bad = false;
        std::size_t j = i_;
        base::DecodeRune(s_, j, bad);
        if (bad) return false;
        i_ = j;
      }
      if (i_ == start) return false;
      if (!eat('.')) return true;
    }
  }

  // DQUOTE *([FWS] (qtext / quoted-pair)) [FWS] DQUOTE
  bool quotedString() {
    if (!eat('"')) return false;
    while (!atEnd()) {
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c == '\\') {
        // A backslash as the last byte has nothing to quote, so the string fails.
        if (i_ + 1 >= s_.size()) return false;
        const auto q = static_cast<unsigned char>(s_[i_ + 1]);
        if (!(q == ' ' || q == '\t' || (q >= 0x21 && q <= 0x7e))) return false;
        i_ += 2;
        continue;
      }
      if (c == ' ' || c == '\t' || (c >= 0x21 && c <= 0x7e)) {
        ++i_;
        continue;
      }
      if (c >= 0x80) {
        bool bad = false;
        std::size_t j = i_;
        base::DecodeRune(s_, j, bad);
        if (bad) return false;
        i_ = j;
        continue;
      }
      return false;
    }
    // Reaching the end without a closing quote fails.
    return false;
  }

  // "[" *dtext "]"
  bool domainLiteral() {
    if (!eat('[')) return false;
    while (!atEnd()) {
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == ']') {
        ++i_;
        return true;
      }
      // dtext is printable ASCII except 91 to 93 ('[', '\\' and ']'); space and control bytes fail
      // too.
      if (!((c >= 33 && c <= 90) || (c >= 94 && c <= 126))) return false;
      ++i_;
    }
    return false;
  }

  bool addrSpec() {
    // The first byte alone chooses the form; nothing is consumed before the choice.
    const bool local = !atEnd() && s_[i_] == '"' ? quotedString() : dotAtom();
    if (!local || !eat('@')) return false;
    return !atEnd() && s_[i_] == '[' ? domainLiteral() : dotAtom();
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace

std::string parseMailbox(std::string_view s) {
  const bool angled = !s.empty() && s.front() == '<';
  if (angled) {
    // A lone "<", or a "<" without a closing ">", gives no address.
    if (s.size() < 2 || s.back() != '>') return {};
    s = s.substr(1, s.size() - 2);
  }
  Parser p(s);
  // atEnd rejects trailing text: for "a@b c" the domain atom stops at the space, so the result is
  // "".
  if (!p.addrSpec() || !p.atEnd()) return {};
  return std::string(s);
}

}  // namespace calvimere::core
