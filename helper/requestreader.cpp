#include "helper/requestreader.h"

#include <cerrno>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/oserror.h"
#include "base/text.h"

namespace calvimere::helper {
namespace {

namespace json = base::json;

// As deep as the JSON reader goes.
constexpr int maxDepth = 512;

bool isSpace(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int hexValue(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The stream's bytes, read as they are needed into the chunk. Only the few bytes looked ahead are kept over a read,
// and nothing is read before it is needed, so that a peer waiting for its answer is never waited for.
class byteSource {
 public:
  byteSource(const readFunc& read, std::span<char> chunk) : read_(read), chunk_(chunk) {}

  // The byte `k` places ahead (k < 8), or -1 once the stream has ended there.
  int peek(std::size_t k = 0) {
    while (len_ - pos_ <= k) {
      if (!refill()) return -1;
    }
    return static_cast<unsigned char>(chunk_[pos_ + k]);
  }
  void skip(std::size_t n) { pos_ += n; }
  // What has arrived and is not consumed yet.
  std::string_view arrived() const { return {chunk_.data() + pos_, len_ - pos_}; }
  bool ended() const { return ended_; }
  int error() const { return err_; }

 private:
  bool refill() {
    if (ended_) return false;
    const std::size_t left = len_ - pos_;
    std::memmove(chunk_.data(), chunk_.data() + pos_, left);
    pos_ = 0;
    len_ = left;
    for (;;) {
      const ssize_t n = read_(chunk_.subspan(len_));
      if (n > 0) {
        len_ += static_cast<std::size_t>(n);
        return true;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) err_ = errno;
      ended_ = true;
      return false;
    }
  }

  const readFunc& read_;
  std::span<char> chunk_;
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  bool ended_ = false;
  int err_ = 0;
};

// Where a decoded string goes: nowhere (only checked), or appended to `text` up to `limit` bytes; `size` counts all.
struct stringSink {
  std::string* text = nullptr;
  std::size_t limit = std::string::npos;
  std::size_t size = 0;

  void put(std::string_view s) {
    size += s.size();
    if (text != nullptr && text->size() < limit) text->append(s.substr(0, limit - text->size()));
  }
  void putRune(char32_t r) {
    std::string bytes;  // short enough to stay inside the string itself
    base::AppendRune(bytes, r);
    put(bytes);
  }
};

// The value of the four hex digits `at` places ahead, or -1. Looks no further than the first byte that is not one.
long hex4(byteSource& in, std::size_t at) {
  long v = 0;
  for (std::size_t k = at; k < at + 4; ++k) {
    const int d = hexValue(in.peek(k));
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// Decodes a JSON string whose opening quote is consumed, through its closing quote, as the JSON reader does: invalid
// UTF-8 bytes and escapes of lone surrogate halves read as U+FFFD. False when it is not a string.
bool decodeString(byteSource& in, stringSink& out) {
  for (;;) {
    // Plain bytes go across in runs.
    const std::string_view arrived = in.arrived();
    std::size_t n = 0;
    while (n < arrived.size()) {
      const auto c = static_cast<unsigned char>(arrived[n]);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++n;
    }
    if (n > 0) {
      out.put(arrived.substr(0, n));
      in.skip(n);
      continue;
    }
    const int c = in.peek();
    if (c < 0x20) return false;  // the end of the stream, or a control character
    if (c == '"') {
      in.skip(1);
      return true;
    }
    if (c == '\\') {
      const int e = in.peek(1);
      char plain = 0;
      switch (e) {
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case '/': plain = '/'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'u': break;
        default: return false;
      }
      if (e != 'u') {
        out.put({&plain, 1});
        in.skip(2);
        continue;
      }
      const long u = hex4(in, 2);
      if (u < 0) return false;
      in.skip(6);
      if (u >= 0xD800 && u <= 0xDBFF && in.peek() == '\\' && in.peek(1) == 'u') {
        const long low = hex4(in, 2);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          in.skip(6);
          out.putRune(static_cast<char32_t>(0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00)));
          continue;
        }
      }
      out.putRune(u >= 0xD800 && u <= 0xDFFF ? 0xFFFD : static_cast<char32_t>(u));
      continue;
    }
    // A multi-byte character: its lead byte tells how many follow; looking stops at the first that cannot belong to
    // it, so the closing quote is never passed.
    const int need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    char bytes[4] = {static_cast<char>(c)};
    std::size_t have = 1;
    for (; have < static_cast<std::size_t>(need); ++have) {
      const int b = in.peek(have);
      if (b < 0x80 || b > 0xBF) break;
      bytes[have] = static_cast<char>(b);
    }
    std::size_t used = 0;
    bool bad = false;
    const char32_t r = base::DecodeRune({bytes, have}, used, bad);
    in.skip(used);
    out.putRune(r);
  }
}

enum class member { other, op, config };

// What the last "op" or "config" member of the object held: the last one counts, as in the decoded value.
struct field {
  enum { absent, null, text, otherKind } kind = absent;
  std::string value;
};

// Hands the JSON decoder the stream with every string replaced by an empty one, after decoding it here: the decoder
// still judges the whole syntax, but no string is ever held twice. The texts of the top-level "op" and "config"
// members are kept; every other string is only checked.
class requestScanner {
 public:
  explicit requestScanner(byteSource& in) : in_(in) {}

  // True when a next byte is there for the decoder (`current`); false where the stream ends or shows that it holds
  // no request.
  bool ready() {
    if (have_) return true;
    if (stopped_) return false;
    if (quotesDue_ > 0) {
      --quotesDue_;
      current_ = '"';
      have_ = true;
      return true;
    }
    const int c = in_.peek();
    if (c < 0) return stop();
    if (!started_ && !isSpace(c)) {
      started_ = true;
      // Only an object can be a request (null is an empty one): anything else is refused at its first byte.
      if (c != '{' && c != 'n') {
        refused_ = true;
        return stop();
      }
    }
    in_.skip(1);
    if (c == '"') {
      if (!string()) {
        broken_ = !in_.ended();
        return stop();
      }
      quotesDue_ = 1;
    } else {
      track(c);
    }
    current_ = static_cast<char>(c);
    have_ = true;
    return true;
  }
  char current() const { return current_; }
  void advance() { have_ = false; }

  bool started() const { return started_; }
  bool refused() const { return refused_; }
  bool broken() const { return broken_; }
  field& op() { return op_; }
  field& config() { return config_; }

 private:
  bool stop() {
    stopped_ = true;
    return false;
  }

  field* memberField() {
    if (member_ == member::op) return &op_;
    if (member_ == member::config) return &config_;
    return nullptr;
  }

  // Follows the members of the top-level object through the bytes outside strings.
  void track(int c) {
    if (isSpace(c)) return;
    if (depth_ == 1 && valueNext_) {
      valueNext_ = false;
      if (field* f = memberField()) {
        f->kind = c == 'n' ? field::null : field::otherKind;
        f->value = std::string();
      }
    }
    if (c == '{' || c == '[') {
      if (++depth_ == 1) keyNext_ = true;
    } else if (c == '}' || c == ']') {
      --depth_;
    } else if (depth_ == 1 && c == ',') {
      keyNext_ = true;
    } else if (depth_ == 1 && c == ':') {
      valueNext_ = true;
    }
  }

  bool string() {
    stringSink sink;
    if (depth_ == 1 && keyNext_) {
      keyNext_ = false;
      std::string key;
      sink.text = &key;
      sink.limit = 8;
      if (!decodeString(in_, sink)) return false;
      member_ = sink.size == 2 && key == "op"       ? member::op
                : sink.size == 6 && key == "config" ? member::config
                                                    : member::other;
      return true;
    }
    if (depth_ == 1 && valueNext_) {
      valueNext_ = false;
      if (field* f = memberField()) {
        f->kind = field::text;
        f->value = std::string();
        sink.text = &f->value;
      }
    }
    return decodeString(in_, sink);
  }

  byteSource& in_;
  bool have_ = false;
  char current_ = 0;
  int quotesDue_ = 0;
  bool started_ = false;
  bool stopped_ = false;
  bool refused_ = false;
  bool broken_ = false;
  int depth_ = 0;
  bool keyNext_ = false;
  bool valueNext_ = false;
  member member_ = member::other;
  field op_;
  field config_;
};

// The decoder's view of the scanner: an input iterator whose end is where the scanner has no next byte.
class scanIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = char;

  explicit scanIterator(requestScanner* s) : s_(s) {}
  char operator*() const { return s_->current(); }
  scanIterator& operator++() {
    s_->advance();
    return *this;
  }
  scanIterator operator++(int) {
    scanIterator old = *this;
    ++*this;
    return old;
  }
  // The decoder compares only with the end.
  friend bool operator==(const scanIterator& a, const scanIterator& b) {
    if ((a.s_ == nullptr) == (b.s_ == nullptr)) return a.s_ == b.s_;
    return !(a.s_ != nullptr ? a.s_ : b.s_)->ready();
  }

 private:
  requestScanner* s_;
};

// The decoder's events: only the nesting is looked at, the values are the scanner's.
struct depthLimit {
  using number_integer_t = json::Value::number_integer_t;
  using number_unsigned_t = json::Value::number_unsigned_t;
  using number_float_t = json::Value::number_float_t;
  using string_t = json::Value::string_t;
  using binary_t = json::Value::binary_t;

  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(number_integer_t) { return true; }
  bool number_unsigned(number_unsigned_t) { return true; }
  bool number_float(number_float_t, const string_t&) { return true; }
  bool string(string_t&) { return true; }
  bool binary(binary_t&) { return true; }
  bool key(string_t&) { return true; }
  bool start_object(std::size_t) { return ++depth <= maxDepth; }
  bool end_object() {
    --depth;
    return true;
  }
  bool start_array(std::size_t) { return ++depth <= maxDepth; }
  bool end_array() {
    --depth;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const json::Value::exception&) { return false; }

  int depth = 0;
};

base::Result<void> takeText(field& f, std::string& out, std::string_view key) {
  if (f.kind == field::otherKind) {
    return base::Error::New("the request's field \"" + std::string(key) + "\" is not a text");
  }
  if (f.kind == field::text) out = std::move(f.value);
  return base::Ok();
}

}  // namespace

base::Result<request> readRequest(const readFunc& read, std::span<char> chunk) {
  byteSource in(read, chunk);
  requestScanner scanner(in);
  depthLimit events;
  const bool whole = json::Value::sax_parse(scanIterator(&scanner), scanIterator(nullptr), &events,
                                            json::Value::input_format_t::json, false);
  if (in.error() != 0) return base::SyscallError("read", in.error());
  if (scanner.refused()) return base::Error::New("the request is not a JSON object");
  if (!whole) {
    if (!scanner.started()) return base::Error::New("EOF");
    if (in.ended() && !scanner.broken()) return base::Error::New("unexpected EOF");
    return base::Error::New("the request is not JSON");
  }
  request r;
  if (auto t = takeText(scanner.op(), r.Op, "op"); !t) return t.error();
  if (auto t = takeText(scanner.config(), r.Config, "config"); !t) return t.error();
  return r;
}

}  // namespace calvimere::helper
