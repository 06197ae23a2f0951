#include "core/serverlist/email.h"

#include "base/text.h"

namespace calvimere::core {

namespace {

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

bool isWSP(char c) { return c == ' ' || c == '\t'; }

// Hand-written: no library on this system parses a single RFC 5322 mailbox.
class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  bool atEnd() const { return i_ >= s_.size(); }
  void reset() { i_ = 0; }
  bool eat(char c) {
    if (atEnd() || s_[i_] != c) return false;
    ++i_;
    return true;
  }

  // An address is local-part "@" domain, the local part as dot-atom, quoted string or words joined by dots.
  bool addrSpec(std::string& out) {
    if (!word(out)) return false;
    while (eat('.')) {
      out += '.';
      if (!word(out)) return false;
    }
    if (!eat('@')) return false;
    out += '@';
    return domain(out);
  }

  // [CFWS]; false only for a comment that does not close or holds what a comment may not.
  bool cfws() {
    for (;;) {
      fws();
      if (atEnd() || s_[i_] != '(') return true;
      if (!comment()) return false;
    }
  }

 private:
  // Folding white space: runs of blanks, each line break followed by a blank. Nothing of it is kept.
  void fws() {
    for (;;) {
      if (!atEnd() && isWSP(s_[i_])) {
        ++i_;
      } else if (s_.substr(i_, 2) == "\r\n" && i_ + 2 < s_.size() && isWSP(s_[i_ + 2])) {
        i_ += 3;
      } else {
        return;
      }
    }
  }

  // One valid UTF-8 sequence at the current byte (>= 0x80), appended to `out` when given.
  bool utf8(std::string* out) {
    bool bad = false;
    std::size_t j = i_;
    base::DecodeRune(s_, j, bad);
    if (bad) return false;
    if (out != nullptr) out->append(s_.substr(i_, j - i_));
    i_ = j;
    return true;
  }

  // "\" followed by a visible character or a blank.
  bool quotedPair(std::string* out) {
    if (i_ + 1 >= s_.size()) return false;
    const auto q = static_cast<unsigned char>(s_[i_ + 1]);
    if (!(isWSP(static_cast<char>(q)) || (q >= 0x21 && q <= 0x7e))) return false;
    if (out != nullptr) out->append(s_.substr(i_, 2));
    i_ += 2;
    return true;
  }

  // "(" *([FWS] ccontent) [FWS] ")", nested comments counted rather than recursed into.
  bool comment() {
    ++i_;
    int depth = 1;
    while (depth > 0) {
      fws();
      if (atEnd()) return false;
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '(') {
        ++depth;
        ++i_;
      } else if (c == ')') {
        --depth;
        ++i_;
      } else if (c == '\\') {
        if (!quotedPair(nullptr)) return false;
      } else if (c >= 0x80) {
        if (!utf8(nullptr)) return false;
      } else if (c >= 0x21 && c <= 0x7e) {
        ++i_;
      } else {
        return false;
      }
    }
    return true;
  }

  // 1*atext
  bool atom(std::string& out) {
    const std::size_t start = i_;
    while (!atEnd()) {
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c >= 0x80) {
        if (!utf8(&out)) return false;
      } else if (isAtext(c)) {
        out += static_cast<char>(c);
        ++i_;
      } else {
        break;
      }
    }
    return i_ > start;
  }

  // DQUOTE *([FWS] qcontent) [FWS] DQUOTE, kept with its blanks but without line breaks.
  bool quotedString(std::string& out) {
    out += '"';
    ++i_;
    while (!atEnd()) {
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        out += '"';
        ++i_;
        return true;
      }
      if (c == '\\') {
        if (!quotedPair(&out)) return false;
      } else if (isWSP(static_cast<char>(c))) {
        out += static_cast<char>(c);
        ++i_;
      } else if (c == '\r') {
        if (s_.substr(i_, 2) != "\r\n" || i_ + 2 >= s_.size() || !isWSP(s_[i_ + 2])) return false;
        i_ += 2;  // unfolded: the blank after the break stays
      } else if (c >= 0x80) {
        if (!utf8(&out)) return false;
      } else if (c >= 0x21 && c <= 0x7e) {
        out += static_cast<char>(c);
        ++i_;
      } else {
        return false;
      }
    }
    return false;
  }

  // [CFWS] (atom / quoted-string) [CFWS]
  bool word(std::string& out) {
    if (!cfws()) return false;
    const bool ok = !atEnd() && s_[i_] == '"' ? quotedString(out) : atom(out);
    return ok && cfws();
  }

  // "[" *([FWS] dtext) [FWS] "]", kept without its white space.
  bool domainLiteral(std::string& out) {
    out += '[';
    ++i_;
    for (;;) {
      fws();
      if (atEnd()) return false;
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == ']') {
        out += ']';
        ++i_;
        return true;
      }
      if (!((c >= 33 && c <= 90) || (c >= 94 && c <= 126))) return false;
      out += static_cast<char>(c);
      ++i_;
    }
  }

  // [CFWS] (domain-literal / atom *("." [CFWS] atom [CFWS])) [CFWS]
  bool domain(std::string& out) {
    if (!cfws()) return false;
    if (!atEnd() && s_[i_] == '[') return domainLiteral(out) && cfws();
    if (!atom(out) || !cfws()) return false;
    while (eat('.')) {
      out += '.';
      if (!cfws() || !atom(out) || !cfws()) return false;
    }
    return true;
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace

std::string parseMailbox(std::string_view s) {
  Parser p(s);
  std::string addr;
  if (p.addrSpec(addr) && p.atEnd()) return addr;
  // Or the address in angle brackets, with folding white space and comments around them.
  p.reset();
  addr.clear();
  if (p.cfws() && p.eat('<') && p.addrSpec(addr) && p.eat('>') && p.cfws() && p.atEnd()) return addr;
  return {};
}

}  // namespace calvimere::core
