#include "helper/requestreader.h"

#include <cerrno>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "base/json.h"
#include "base/json_number.h"
#include "base/json_repair.h"
#include "base/oserror.h"

namespace calvimere::helper {
namespace {

namespace json = base::json;

// As deep as the JSON reader goes.
constexpr int maxDepth = 512;
// A string is handed to the JSON library in pieces of about this many bytes, so that no string of any length is held
// by the library whole.
constexpr std::size_t pieceBytes = 64 << 10;

// The stream's bytes after the repair that every JSON reader applies, read as they are needed: nothing is read before
// it is needed, so that a peer waiting for its answer is never waited for.
class byteSource {
 public:
  byteSource(const readFunc& read, std::span<char> chunk) : read_(read), chunk_(chunk) {}

  // The next byte, or -1 once the stream has ended.
  int peek() {
    while (pos_ == ready_.size()) {
      if (!refill()) return -1;
    }
    return static_cast<unsigned char>(ready_[pos_]);
  }
  void skip() { ++pos_; }
  bool ended() const { return ended_ && pos_ == ready_.size(); }
  int error() const { return err_; }

 private:
  bool refill() {
    if (ended_) return false;
    ready_.clear();
    pos_ = 0;
    for (;;) {
      const ssize_t n = read_(chunk_);
      if (n > 0) {
        repair_.Feed({chunk_.data(), static_cast<std::size_t>(n)}, ready_);
        // The read may have ended inside a character or an escape, which the repair holds back.
        if (!ready_.empty()) return true;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) err_ = errno;
      ended_ = true;
      repair_.Finish(ready_);
      return !ready_.empty();
    }
  }

  const readFunc& read_;
  std::span<char> chunk_;
  json::Repair repair_;
  std::string ready_;  // repaired bytes of the last read
  std::size_t pos_ = 0;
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
};

// The types the library's event handlers name.
struct saxTypes {
  using number_integer_t = json::Value::number_integer_t;
  using number_unsigned_t = json::Value::number_unsigned_t;
  using number_float_t = json::Value::number_float_t;
  using string_t = json::Value::string_t;
  using binary_t = json::Value::binary_t;
};

// The library's events for one string literal: its decoded text, appended to `out`.
struct literalText : saxTypes {

  bool null() { return false; }
  bool boolean(bool) { return false; }
  bool number_integer(number_integer_t) { return false; }
  bool number_unsigned(number_unsigned_t) { return false; }
  bool number_float(number_float_t, const string_t&) { return false; }
  bool string(string_t& v) {
    out->append(v);
    return true;
  }
  bool binary(binary_t&) { return false; }
  bool key(string_t&) { return false; }
  bool start_object(std::size_t) { return false; }
  bool end_object() { return false; }
  bool start_array(std::size_t) { return false; }
  bool end_array() { return false; }
  bool parse_error(std::size_t, const std::string&, const json::Value::exception&) { return false; }

  std::string* out = nullptr;
};

// Reads a JSON string whose opening quote is consumed, through its closing quote, and has the JSON library decode it
// (escapes, escaped pairs, the refusal of control characters) in pieces: each piece is a string literal of its own,
// cut where it splits no escape, no escaped pair and no character. Only the bytes after a backslash are looked at
// here, to know where the string ends. False when it is not a string, or the stream ends inside it.
class stringReader {
 public:
  bool read(byteSource& in, stringSink& out) {
    piece_.assign(1, '"');
    int escape = 0;     // bytes of the current escape still to come
    bool hex = false;   // they are the four digits of a \u escape
    long value = 0;
    bool high = false;  // the last escape was a high surrogate half: the low half's escape follows
    for (;;) {
      const int c = in.peek();
      if (c < 0) return false;
      if (escape == 0 && c == '"') {
        in.skip();
        return decodePiece(out);
      }
      const bool continuation = c >= 0x80 && c <= 0xBF;
      if (escape == 0 && !(high && c == '\\') && !continuation && piece_.size() > pieceBytes) {
        if (!decodePiece(out)) return false;
        piece_.assign(1, '"');
      }
      in.skip();
      piece_ += static_cast<char>(c);
      if (escape == 0) {
        if (c == '\\') {
          escape = 1;
        } else {
          high = false;
        }
      } else if (!hex) {
        hex = c == 'u';
        escape = hex ? 4 : 0;
        value = 0;
        if (!hex) high = false;
      } else {
        const int d = base::HexDigit(static_cast<char>(c));
        if (d < 0) return false;
        value = value * 16 + d;
        if (--escape == 0) {
          hex = false;
          high = value >= 0xD800 && value <= 0xDBFF;
        }
      }
    }
  }

 private:
  bool decodePiece(stringSink& out) {
    piece_ += '"';
    decoded_.clear();
    literalText events;
    events.out = &decoded_;
    if (!json::Value::sax_parse(piece_.begin(), piece_.end(), &events, json::Value::input_format_t::json, true)) {
      return false;
    }
    out.put(decoded_);
    return true;
  }

  std::string piece_;    // the raw bytes of the piece, in quotes
  std::string decoded_;  // its decoded text
};

enum class member { other, op, config };

// What the last "op" or "config" member of the object held: the last one counts, as in the decoded value.
struct field {
  enum { absent, null, text, otherKind } kind = absent;
  std::string value;
};

// Hands the JSON decoder the stream with every string replaced by an empty one, after the library has decoded it in
// pieces (stringReader), every number by its short stand-in (NumberReader), and each run of white space cut to its
// first byte: the decoder still judges the whole syntax, but no string, number or white space is ever held by it
// whole. The texts of the top-level "op" (its beginning) and "config" members are kept; every other string is only
// checked.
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
      return give('"');
    }
    if (numberOpen_) finishNumber();
    if (numberGiven_ < numberText_.size()) return give(numberText_[numberGiven_++]);
    int c = in_.peek();
    for (;; c = in_.peek()) {
      if (c < 0) return stop();
      if (first_) {
        first_ = false;
        // The decoder takes a byte-order mark at the very start itself, as it does in a whole text.
        if (c == 0xEF) markLeft_ = 3;
      }
      if (markLeft_ > 0) {
        --markLeft_;
        in_.skip();
        return give(c);
      }
      spaceRun_ = json::IsSpace(static_cast<char>(c)) ? spaceRun_ + 1 : 0;
      if (spaceRun_ <= 1) break;
      in_.skip();
    }
    if (!started_ && !json::IsSpace(static_cast<char>(c))) {
      started_ = true;
      // Only an object can be a request (null is an empty one): anything else is refused at its first byte.
      if (c != '{' && c != 'n') {
        refused_ = true;
        return stop();
      }
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      track(c);
      return startNumber(c);
    }
    in_.skip();
    if (c == '"') {
      if (!string()) {
        broken_ = !in_.ended();
        return stop();
      }
      quotesDue_ = 1;
    } else {
      track(c);
    }
    return give(c);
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
  bool give(int c) {
    current_ = static_cast<char>(c);
    have_ = true;
    return true;
  }

  // A number's stand-in begins with its sign or a "0", handed on at once: the decoder may take that byte only to see
  // where the value before ended, or as a byte of a literal or of a number's beginning, and fail there; so the rest
  // is read only when the decoder asks for more.
  bool startNumber(int c) {
    in_.skip();
    number_.emplace();
    (void)number_->Take(c);
    numberOpen_ = true;
    return give(c == '-' ? '-' : '0');
  }
  // Reads the rest of the number up to the byte that ends it, which the decoder then meets after the stand-in as it
  // would after the number.
  void finishNumber() {
    numberOpen_ = false;
    while (number_->Take(in_.peek())) in_.skip();
    numberText_ = number_->Canonical();
    numberGiven_ = 1;
  }

  field* memberField() {
    if (member_ == member::op) return &op_;
    if (member_ == member::config) return &config_;
    return nullptr;
  }

  // Follows the members of the top-level object through the bytes outside strings.
  void track(int c) {
    if (json::IsSpace(static_cast<char>(c))) return;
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
      if (!strings_.read(in_, sink)) return false;
      member_ = sink.size == 2 && key == "op"       ? member::op
                : sink.size == 6 && key == "config" ? member::config
                                                    : member::other;
      return true;
    }
    if (depth_ == 1 && valueNext_) {
      valueNext_ = false;
      if (field* f = memberField()) {
        // A later member of the same name replaces the earlier one, as in the decoded value.
        f->kind = field::text;
        f->value = std::string();
        sink.text = &f->value;
        // Enough of an operation name to quote its beginning (a character may take four bytes).
        if (member_ == member::op) sink.limit = maxOpBytes + 3;
      }
    }
    return strings_.read(in_, sink);
  }

  byteSource& in_;
  stringReader strings_;
  bool have_ = false;
  char current_ = 0;
  int quotesDue_ = 0;
  std::optional<json::NumberReader> number_;
  bool numberOpen_ = false;      // the first byte of a number's stand-in is given, the rest of the number not read
  std::string_view numberText_;  // the stand-in of the last number, given up to numberGiven_
  std::size_t numberGiven_ = 0;
  bool first_ = true;
  int markLeft_ = 0;   // bytes of a byte-order mark still to pass as they are
  std::size_t spaceRun_ = 0;  // white space bytes in a row, this one included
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
struct depthLimit : saxTypes {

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
  r.Op.resize(opBeginning(r.Op).size());
  if (auto t = takeText(scanner.config(), r.Config, "config"); !t) return t.error();
  return r;
}

}  // namespace calvimere::helper
