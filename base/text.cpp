/*
 * UTF-8 helpers built on DecodeRune, which reads one code point at an index, advances it, and
 * flags bad input. Every scanner here calls it in a loop and treats a bad byte as a single byte:
 * replaced, copied raw, escaped, or counted as a word byte, depending on the function. Case
 * mapping, folding and the printing test use ICU per code point. Trimming and splitting use
 * IsSpace's fixed set. The quoting functions build display or shell-safe text from arbitrary
 * bytes.
 */
#include "base/text.h"

#include <unicode/uchar.h>

namespace calvimere::base {

// On bad input it returns 0xFFFD, sets `bad`, and advances `i` by one byte, or not at all when `i`
// is already at the end. Example: bytes C3 A9 give len 2 and c = 0x03; then c = 0x03 << 6 | 0x29 =
// 0xE9, and i moves by 2.
char32_t DecodeRune(std::string_view s, std::size_t& i, bool& bad) {
  bad = false;
  if (i >= s.size()) {
    bad = true;
    return 0xFFFD;
  }
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = at(i);
  if (b0 < 0x80) {
    i += 1;
    return b0;
  }
  // Length and the allowed range of the second byte (which rules out overlong forms, surrogates and > U+10FFFF).
  int len = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  char32_t c = 0;
  // Leads C0 and C1 and stray continuation bytes 80 to BF fall through to the bad case. E0, ED, F0
  // and F4 narrow the second byte's range.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    c = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    c = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    c = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    bad = true;
    i += 1;
    return 0xFFFD;
  }
  // A truncated sequence consumes only its lead, so the bytes after it are tried on their own.
  if (s.size() - i < static_cast<std::size_t>(len)) {
    bad = true;
    i += 1;
    return 0xFFFD;
  }
  for (int k = 1; k < len; ++k) {
    const unsigned char b = at(i + k);
    const unsigned char min = k == 1 ? lo : 0x80;
    const unsigned char max = k == 1 ? hi : 0xBF;
    if (b < min || b > max) {
      bad = true;
      i += 1;
      return 0xFFFD;
    }
    c = c << 6 | (b & 0x3F);
  }
  i += len;
  return c;
}

void AppendRune(std::string& out, char32_t c) {
  // Values above U+10FFFF and surrogates are written as U+FFFD. Example: 0xE9 becomes C3 A9.
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | c >> 6);
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | c >> 12);
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | c >> 18);
    out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Empty text is valid.
bool IsValidUTF8(std::string_view s) {
  std::size_t i = 0;
  bool bad = false;
  while (i < s.size()) {
    DecodeRune(s, i, bad);
    if (bad) return false;
  }
  return true;
}

bool IsASCII(std::string_view s) {
  unsigned char any = 0;  // no early exit: the loop stays one the compiler runs many bytes at a time
  for (const char c : s) any |= static_cast<unsigned char>(c);
  return any < 0x80;
}

std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  bool bad = false;
  // Each bad byte gets its own three-byte replacement, so two stray bytes give two replacements.
  // Valid sequences are copied as they are.
  while (i < s.size()) {
    const std::size_t start = i;
    DecodeRune(s, i, bad);
    if (bad) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.substr(start, i - start));
    }
  }
  return out;
}

bool IsSpace(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

namespace {

// Decodes the code point ending at s[end - 1]; `start` receives where it begins. A byte that does not end a valid
// sequence reads as one invalid byte.
bool spaceEndingAt(std::string_view s, std::size_t end, std::size_t& start) {
  // A white space character is at most 3 bytes long.
  for (std::size_t len = 1; len <= 3 && len <= end; ++len) {
    // Tries 1, 2 and 3 bytes back from `end` and accepts the first decode that ends exactly at
    // `end`.
    std::size_t i = end - len;
    bool bad = false;
    const char32_t c = DecodeRune(s, i, bad);
    if (!bad && i == end) {
      start = end - len;
      return IsSpace(c);
    }
  }
  return false;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  // ASCII white space goes without decoding; text that then begins and ends in ASCII is trimmed.
  const auto asciiSpace = [](char c) { return static_cast<unsigned char>(c) < 0x80 && IsSpace(c); };
  while (!s.empty() && asciiSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && asciiSpace(s.back())) s.remove_suffix(1);
  // After the ASCII trim, ends that are still ASCII are not spaces, so no wider trim is needed.
  if (s.empty() || (static_cast<unsigned char>(s.front()) < 0x80 && static_cast<unsigned char>(s.back()) < 0x80)) {
    return s;
  }
  // Leading Unicode spaces are dropped until the first bad byte or non-space.
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t next = i;
    bool bad = false;
    const char32_t c = DecodeRune(s, next, bad);
    if (bad || !IsSpace(c)) break;
    i = next;
  }
  // Trailing spaces are dropped backwards. `start >= i` keeps the trim from reaching into the
  // leading part already skipped.
  std::size_t end = s.size();
  std::size_t start = 0;
  while (end > i && spaceEndingAt(s, end, start) && start >= i) end = start;
  return s.substr(i, end - i);
}

std::vector<std::string_view> SplitFields(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  std::size_t wordStart = std::string_view::npos;
  // Runs of space separate fields and bad bytes count as field bytes. Empty or all-space text
  // gives no fields.
  while (i < s.size()) {
    const std::size_t at = i;
    bool bad = false;
    const char32_t c = DecodeRune(s, i, bad);
    const bool space = !bad && IsSpace(c);
    if (space && wordStart != std::string_view::npos) {
      out.push_back(s.substr(wordStart, at - wordStart));
      wordStart = std::string_view::npos;
    } else if (!space && wordStart == std::string_view::npos) {
      wordStart = at;
    }
  }
  if (wordStart != std::string_view::npos) out.push_back(s.substr(wordStart));
  return out;
}

namespace {

template <class Map>
std::string mapRunes(std::string_view s, Map map) {
  // Bad bytes are copied raw here, not replaced.
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  bool bad = false;
  while (i < s.size()) {
    const std::size_t start = i;
    const char32_t c = DecodeRune(s, i, bad);
    if (bad) {
      out += s[start];
    } else {
      AppendRune(out, static_cast<char32_t>(map(static_cast<UChar32>(c))));
    }
  }
  return out;
}

}  // namespace

void AppendLower(std::string& out, std::string_view s) {
  // ASCII text is appended and lowered in place, without decoding.
  if (IsASCII(s)) {
    const std::size_t start = out.size();
    out.append(s);
    for (std::size_t k = start; k < out.size(); ++k) {
      if (out[k] >= 'A' && out[k] <= 'Z') out[k] = static_cast<char>(out[k] - 'A' + 'a');
    }
    return;
  }
  out += mapRunes(s, [](UChar32 c) { return u_tolower(c); });
}

std::string ToLower(std::string_view s) {
  std::string out;
  AppendLower(out, s);
  return out;
}

std::string ToUpper(std::string_view s) {
  return mapRunes(s, [](UChar32 c) { return u_toupper(c); });
}

// Compares one code point at a time using simple folding. A bad byte matches only the same bad
// byte at the same step.
bool EqualFold(std::string_view a, std::string_view b) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    const std::size_t ai = i;
    const std::size_t bj = j;
    bool badA = false;
    bool badB = false;
    const char32_t ca = DecodeRune(a, i, badA);
    const char32_t cb = DecodeRune(b, j, badB);
    if (badA || badB) {
      if (!(badA && badB && a[ai] == b[bj])) return false;
      continue;
    }
    if (ca == cb) continue;
    if (u_foldCase(static_cast<UChar32>(ca), U_FOLD_CASE_DEFAULT) !=
        u_foldCase(static_cast<UChar32>(cb), U_FOLD_CASE_DEFAULT)) {
      return false;
    }
  }
  // Text left over on either side means the strings differ.
  return i == a.size() && j == b.size();
}

namespace {

char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

// Only A to Z are folded. Other bytes, non-ASCII ones included, must match exactly.
bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k) {
    if (lowerASCII(a[k]) != lowerASCII(b[k])) return false;
  }
  return true;
}

bool ContainsFoldASCII(std::string_view s, std::string_view needle) {
  // An empty needle matches at k = 0. The scan tries every offset.
  if (needle.size() > s.size()) return false;
  for (std::size_t k = 0; k + needle.size() <= s.size(); ++k) {
    if (EqualFoldASCII(s.substr(k, needle.size()), needle)) return true;
  }
  return false;
}

namespace {

// u_isprint counts Zs such as U+00A0 and U+3000 as printing; only the blank prints here.
bool prints(char32_t c) {
  if (c == ' ') return true;
  constexpr std::uint32_t printing = U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK;
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & printing) != 0;
}

// Writes hex digits from the most significant one down. Example: v = 7 with 2 digits gives "07".
void appendHex(std::string& out, std::uint32_t v, int digits) {
  static constexpr char hex[] = "0123456789abcdef";
  for (int k = digits - 1; k >= 0; --k) out += hex[v >> (4 * k) & 15];
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  std::size_t i = 0;
  bool bad = false;
  while (i < s.size()) {
    const std::size_t start = i;
    const char32_t c = DecodeRune(s, i, bad);
    if (bad) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[start]), 2);
      continue;
    }
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      continue;
    }
    if (prints(c)) {
      out.append(s.substr(start, i - start));
      continue;
    }
    switch (c) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\x";
          appendHex(out, c, 2);
        } else if (c < 0x10000) {
          out += "\\u";
          appendHex(out, c, 4);
        } else {
          out += "\\U";
          appendHex(out, c, 8);
        }
    }
  }
  out += '"';
  return out;
}

std::string_view Beginning(std::string_view s, std::size_t most) {
  if (s.size() <= most) return s;
  // The cut moves back past continuation bytes so no code point is split. Example: most = 2 on "a"
  // C3 A9 sees A9 at index 2 and cuts at 1.
  std::size_t cut = most;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return s.substr(0, cut);
}

std::string QuoteBeginning(std::string_view s) {
  // At most 64 bytes are kept, and "..." after the closing quote marks a cut.
  const std::string_view kept = Beginning(s, 64);
  std::string out = Quote(kept);
  if (kept.size() < s.size()) out += "...";
  return out;
}

// Everything goes inside single quotes. Each ' becomes '\'': close the quote, add an escaped
// quote, reopen. Example: it's becomes 'it'\''s'.
std::string ShellQuote(std::string_view s) {
  std::string out = "'";
  for (const char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

}  // namespace calvimere::base
