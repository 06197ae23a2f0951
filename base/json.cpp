/*
 * Write turns a Value into JSON text through writeValue, which prints scalars at once and recurses
 * into arrays and objects with a depth used only for indentation. Every string and key goes
 * through AppendString. indent gives one member per line and two spaces per level; sortKeys orders
 * object members by key bytes; htmlSafe also escapes <, > and &. Numbers go through to_chars,
 * which does not depend on the locale, and non-finite floats print as null.
 */
#include "base/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>

#include "base/text.h"

namespace calvimere::base::json {

namespace {

void appendHex4(std::string& out, unsigned v) {
  static constexpr char hex[] = "0123456789abcdef";
  out += "\\u";
  for (int k = 3; k >= 0; --k) out += hex[v >> (4 * k) & 15];
}

template <class Int>
void appendInt(std::string& out, Int v) {
  // 24 bytes hold any 64-bit integer, which takes at most 20 characters with sign, so to_chars
  // cannot run out of room and ec is ignored.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  out.append(buf, end);
}

// Shortest text that reads back as the same double: plain decimals, exponent form only for very small or very large
// magnitudes (the forms a browser's JSON.parse and every other reader agree on).
void appendFloat(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";  // JSON has no text for these
    return;
  }
  char buf[64];
  const double mag = std::fabs(v);
  // Zero and magnitudes from 1e-6 up to below 1e21 print fixed, so 0.5 stays 0.5. Outside that
  // range the form is scientific: 1e21 becomes 1e+21 and 1e-7 becomes 1e-07 before the trim below.
  const bool exponent = mag != 0 && (mag < 1e-6 || mag >= 1e21);
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v,
                                 exponent ? std::chars_format::scientific : std::chars_format::fixed);
  (void)ec;
  std::string_view text(buf, static_cast<std::size_t>(end - buf));
  if (exponent) {
    // 1e-07 -> 1e-7
    const std::size_t n = text.size();
    // to_chars writes at least two exponent digits. In 1e-07, n = 5, so 'e', '-' and '0' sit at
    // n-4 to n-2 and the zero is dropped. 1e-10 and 1e+21 keep their exponents as they are.
    if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
      out.append(text.substr(0, n - 2));
      out += text[n - 1];
      return;
    }
  }
  out.append(text);
}

// Without indent nothing is added, so compact output has no whitespace anywhere.
void newline(std::string& out, const WriteOptions& opt, int depth) {
  if (!opt.indent) return;
  out += '\n';
  out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

void writeValue(std::string& out, const Value& v, const WriteOptions& opt, int depth) {
  switch (v.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded:
    case Value::value_t::binary:  // never made by this program; JSON has no form for it
      out += "null";
      return;
    case Value::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case Value::value_t::number_integer:
      appendInt(out, v.get<Value::number_integer_t>());
      return;
    case Value::value_t::number_unsigned:
      appendInt(out, v.get<Value::number_unsigned_t>());
      return;
    case Value::value_t::number_float:
      appendFloat(out, v.get<Value::number_float_t>());
      return;
    case Value::value_t::string:
      AppendString(out, v.get_ref<const std::string&>(), opt.htmlSafe);
      return;
    case Value::value_t::array: {
      // An empty container stays [] or {} even when indenting, with no line break inside.
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const Value& item : v) {
        if (!first) out += ',';
        first = false;
        newline(out, opt, depth + 1);
        writeValue(out, item, opt, depth + 1);
      }
      newline(out, opt, depth);
      out += ']';
      return;
    }
    case Value::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      // Pointers to key and value let sorting move pairs without copying any member. Without
      // sortKeys the Value's own iteration order is kept.
      std::vector<std::pair<const std::string*, const Value*>> members;
      members.reserve(v.size());
      for (auto it = v.begin(); it != v.end(); ++it) members.emplace_back(&it.key(), &it.value());
      if (opt.sortKeys) {
        // std::string compares as unsigned bytes.
        std::stable_sort(members.begin(), members.end(),
                         [](const auto& a, const auto& b) { return *a.first < *b.first; });
      }
      out += '{';
      bool first = true;
      for (const auto& [key, value] : members) {
        if (!first) out += ',';
        first = false;
        newline(out, opt, depth + 1);
        AppendString(out, *key, opt.htmlSafe);
        out += opt.indent ? ": " : ":";
        writeValue(out, *value, opt, depth + 1);
      }
      newline(out, opt, depth);
      out += '}';
      return;
    }
  }
}

}  // namespace

// DecodeRune reads one code point from s at i and moves i past it. Anything left unescaped is
// copied as its original bytes from start to i, so valid UTF-8 passes through unchanged.
void AppendString(std::string& out, std::string_view s, bool htmlSafe) {
  out += '"';
  std::size_t i = 0;
  bool bad = false;
  while (i < s.size()) {
    const std::size_t start = i;
    const char32_t c = DecodeRune(s, i, bad);
    if (bad) {
      out += "\\ufffd";
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      // U+2028 and U+2029 are allowed raw in JSON but ended string literals in older JavaScript,
      // so they are always escaped.
      case 0x2028:
      case 0x2029:
        appendHex4(out, c);
        continue;
      case '<':
      case '>':
      case '&':
        if (htmlSafe) {
          appendHex4(out, c);
          continue;
        }
        break;
      default:
        if (c < 0x20) {
          appendHex4(out, c);
          continue;
        }
    }
    out.append(s.substr(start, i - start));
  }
  out += '"';
}

std::string Write(const Value& v, const WriteOptions& opt) {
  std::string out;
  writeValue(out, v, opt, 0);
  return out;
}

}  // namespace calvimere::base::json
