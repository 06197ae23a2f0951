#include "helper/requestreader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/json_number.h"
#include "base/json_repair.h"
#include "base/json_scan.h"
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
  void skip(std::size_t n = 1) { pos_ += n; }
  // The bytes read and not yet skipped; none until peek() has found some.
  std::string_view buffered() const { return std::string_view(ready_).substr(pos_); }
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

// Where a decoded string goes: nowhere (only checked), or into `text`, of which the first `keep` bytes are kept;
// `cut` tells that more came.
struct stringSink {
  std::string* text = nullptr;
  std::size_t keep = std::string::npos;
  bool cut = false;

  void put(std::string_view s) {
    if (text == nullptr) return;
    const std::size_t room = keep - std::min(keep, text->size());
    if (s.size() > room) cut = true;
    text->append(s.substr(0, room));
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

// What the last member of a kept name held: the last one counts, as in the decoded value.
struct field {
  enum { absent, null, text, otherKind } kind = absent;
  std::string value;
};

// The members of the request whose texts are kept, and how much of each.
struct keptMember {
  std::string_view name;
  std::size_t keep;
};
constexpr keptMember keptMembers[] = {{"op", opBytesRead}, {"config", std::string::npos}};
constexpr std::size_t opMember = 0;
constexpr std::size_t configMember = 1;
constexpr std::size_t noMember = std::size(keptMembers);
static_assert(keptMembers[opMember].name == "op" && keptMembers[configMember].name == "config");
// Of any other name no more is kept than tells that it is none of these.
constexpr std::size_t longestName = [] {
  std::size_t n = 0;
  for (const keptMember& m : keptMembers) n = std::max(n, m.name.size());
  return n;
}();

using Token = json::Scanner::Token;

// Hands the JSON decoder the stream with every string replaced by an empty one, after the library has decoded it in
// pieces, every number by its short stand-in (NumberReader), and each run of white space cut to its first byte: the
// decoder still judges the whole syntax, but no string, number or white space is ever held by it whole. The JSON
// scanner names each byte once. The texts of the kept members of the top-level object are kept (as much of each as
// keptMembers says); every other string is only checked.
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
    std::optional<Token> t = next();
    for (; t == Token::space && spaceBefore_; t = next()) take();
    if (!t) return stop();
    spaceBefore_ = t == Token::space;
    const int c = byte_;
    if (!started_ && scanner_.started()) {
      started_ = true;
      // Only an object can be a request (null is an empty one): anything else is refused at its first byte.
      if (!(t == Token::open && c == '{') && !(t == Token::word && c == 'n')) {
        refused_ = true;
        return stop();
      }
    }
    track(*t, c);
    if (t == Token::numberStart) return startNumber(c);
    take();
    if (t == Token::quote) {
      if (!string()) {
        broken_ = !in_.ended();
        return stop();
      }
      quotesDue_ = 1;
    }
    return give(c);
  }
  char current() const { return current_; }
  void advance() { have_ = false; }

  bool started() const { return started_; }
  bool refused() const { return refused_; }
  bool broken() const { return broken_; }
  field& kept(std::size_t member) { return fields_[member]; }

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

  // The token of the next byte (`byte_`), which the scanner takes once however often it is asked; none at the end.
  std::optional<Token> next() {
    if (!token_) {
      const int c = in_.peek();
      if (c < 0) return std::nullopt;
      byte_ = c;
      token_ = scanner_.Step(static_cast<char>(c));
    }
    return token_;
  }
  void take() {
    in_.skip();
    token_.reset();
  }

  // A number's stand-in begins with its sign or a "0", handed on at once: the decoder may take that byte only to see
  // where the value before ended, or as a byte of a literal or of a number's beginning, and fail there; so the rest
  // is read only when the decoder asks for more.
  bool startNumber(int c) {
    take();
    number_.emplace();
    (void)number_->Take(c);
    numberOpen_ = true;
    return give(c == '-' ? '-' : '0');
  }
  // Reads the rest of the number up to the byte that ends it, which the decoder then meets after the stand-in as it
  // would after the number.
  void finishNumber() {
    numberOpen_ = false;
    for (std::optional<Token> t = next(); t == Token::number; t = next()) {
      (void)number_->Take(byte_);
      take();
    }
    numberText_ = number_->Canonical();
    numberGiven_ = 1;
  }

  // Follows the members of the top-level object: which one a value belongs to, and the kind of a kept one's value.
  void track(Token t, int c) {
    const std::size_t depth = scanner_.depth();
    if (t == Token::open && depth == 1) {
      keyNext_ = true;
      return;
    }
    const bool valueStart = t == Token::open || t == Token::quote || t == Token::numberStart ||
                            (t == Token::word && !inWord_) || t == Token::other;
    inWord_ = t == Token::word;
    // The depth the token stands at: an opening bracket has counted itself already.
    if ((t == Token::open ? depth - 1 : depth) != 1) return;
    if (t == Token::separator) {
      keyNext_ = c == ',';
      valueNext_ = c == ':';
    } else if (valueStart && valueNext_) {
      valueNext_ = false;
      if (member_ == noMember) return;
      field& f = fields_[member_];
      // A later member of the same name replaces the earlier one, as in the decoded value.
      f.kind = t == Token::quote ? field::text : c == 'n' ? field::null : field::otherKind;
      f.value = std::string();
      if (t == Token::quote) valueSink_ = {&f.value, keptMembers[member_].keep};
    }
  }

  bool string() {
    if (scanner_.depth() == 1 && keyNext_) {
      keyNext_ = false;
      std::string key;
      stringSink sink{&key, longestName};
      if (!readString(sink)) return false;
      member_ = noMember;
      for (std::size_t m = 0; m < noMember && !sink.cut; ++m) {
        if (key == keptMembers[m].name) member_ = m;
      }
      return true;
    }
    stringSink sink = valueSink_;
    valueSink_ = {};
    return readString(sink);
  }

  // Reads a string whose opening quote is taken, through its closing quote, and has the JSON library decode it
  // (escapes, escaped pairs, the refusal of control characters) in pieces: each piece is a string literal of its
  // own, cut where it splits no escape, no escaped pair and no character. False when it is not a string, or the
  // stream ends inside it.
  bool readString(stringSink& out) {
    piece_.assign(1, '"');
    for (;;) {
      // A run of plain text goes in whole while the piece is short enough that no cut could fall inside it. No byte
      // is named and untaken here: each turn takes the byte it names.
      if (piece_.size() <= pieceBytes) {
        const std::string_view run = in_.buffered().substr(0, pieceBytes + 1 - piece_.size());
        if (const std::size_t n = scanner_.TakeText(run); n > 0) {
          piece_.append(run.data(), n);
          in_.skip(n);
          continue;
        }
      }
      const std::optional<Token> t = next();
      if (!t) return false;
      const char c = static_cast<char>(byte_);
      if (t == Token::endQuote) {
        take();
        return decodePiece(out);
      }
      if (t == Token::other) {
        take();
        return false;
      }
      const bool continuation = (byte_ & 0xC0) == 0x80;
      const bool mayCut = (t == Token::text && !continuation) || (t == Token::backslash && !scanner_.pairOpen());
      if (mayCut && piece_.size() > pieceBytes) {
        if (!decodePiece(out)) return false;
        piece_.assign(1, '"');
      }
      take();
      piece_ += c;
    }
  }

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

  byteSource& in_;
  json::Scanner scanner_;
  std::optional<Token> token_;  // of the next byte, taken by the scanner but not yet by this reader
  int byte_ = 0;
  bool have_ = false;
  char current_ = 0;
  int quotesDue_ = 0;
  std::optional<json::NumberReader> number_;
  bool numberOpen_ = false;      // the first byte of a number's stand-in is given, the rest of the number not read
  std::string_view numberText_;  // the stand-in of the last number, given up to numberGiven_
  std::size_t numberGiven_ = 0;
  bool spaceBefore_ = false;  // the byte given last was white space
  bool started_ = false;
  bool stopped_ = false;
  bool refused_ = false;
  bool broken_ = false;
  bool keyNext_ = false;
  bool valueNext_ = false;
  bool inWord_ = false;
  std::size_t member_ = noMember;
  stringSink valueSink_;       // where the string that begins next goes
  std::string piece_;          // the raw bytes of a string's piece, in quotes
  std::string decoded_;        // its decoded text
  field fields_[noMember];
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
  if (auto t = takeText(scanner.kept(opMember), r.Op, "op"); !t) return t.error();
  r.Op.resize(opBeginning(r.Op).size());
  if (auto t = takeText(scanner.kept(configMember), r.Config, "config"); !t) return t.error();
  return r;
}

}  // namespace calvimere::helper
