#include <iterator>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/json_repair.h"

namespace calvimere::base::json {

namespace {

// Deeper documents are refused: the writer and the copies of a value recurse once per level.
constexpr int maxDepth = 512;

// What the decoder read, shared by every copy of the iterator it holds.
struct Reading {
  const char* furthest = nullptr;  // one past the last byte read
  bool wantedMore = false;         // asked for a byte past the end of the text
};

// A pointer into the text that records how far the decoder went, so that a value read from the start of a stream can
// tell where it ended.
class ReadingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  ReadingIterator(const char* p, Reading* r) : p_(p), r_(r) {}
  reference operator*() const { return *p_; }
  ReadingIterator& operator++() {
    ++p_;
    if (p_ > r_->furthest) r_->furthest = p_;
    return *this;
  }
  ReadingIterator operator++(int) {
    ReadingIterator old = *this;
    ++*this;
    return old;
  }
  // The decoder compares only to learn whether the text has ended.
  friend bool operator==(const ReadingIterator& a, const ReadingIterator& b) {
    const bool same = a.p_ == b.p_;
    if (same) a.r_->wantedMore = true;
    return same;
  }

 private:
  const char* p_;
  Reading* r_;
};

// The library's tree builder, with a limit on nesting and the first error kept.
class Builder {
 public:
  using number_integer_t = Value::number_integer_t;
  using number_unsigned_t = Value::number_unsigned_t;
  using number_float_t = Value::number_float_t;
  using string_t = Value::string_t;
  using binary_t = Value::binary_t;

  explicit Builder(Value& root) : dom_(root, false) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(number_float_t v, const string_t& s) { return dom_.number_float(v, s); }
  bool string(string_t& v) { return dom_.string(v); }
  bool binary(binary_t& v) { return dom_.binary(v); }
  bool start_object(std::size_t n) { return enter() && dom_.start_object(n); }
  bool key(string_t& v) { return dom_.key(v); }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return enter() && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  bool parse_error(std::size_t position, const std::string& /*lastToken*/, const Value::exception& e) {
    errorAt = position;
    error = e.what();
    return false;
  }

  bool tooDeep = false;
  std::size_t errorAt = 0;  // the library's 1-based count of bytes read at the error
  std::string error;

 private:
  bool enter() {
    if (++depth_ > maxDepth) {
      tooDeep = true;
      return false;
    }
    return true;
  }

  nlohmann::detail::json_sax_dom_parser<Value> dom_;
  int depth_ = 0;
};

// "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error ..." -> "syntax error ...".
std::string decoderMessage(const std::string& what) {
  std::string_view m = what;
  if (!m.empty() && m.front() == '[') {
    const auto close = m.find("] ");
    if (close != std::string_view::npos) m.remove_prefix(close + 2);
  }
  if (m.substr(0, 11) == "parse error") {
    const auto colon = m.find(": ");
    if (colon != std::string_view::npos) m.remove_prefix(colon + 2);
  }
  return std::string(m);
}

struct Outcome {
  std::optional<Value> value;
  std::size_t used = 0;     // original bytes read, the decoder's look-ahead after a number included
  bool wantedMore = false;  // the decoder asked for a byte past the end of the text
  bool cutShort = false;    // the error is the end of the text itself
  bool tooDeep = false;
  std::string error;
};

Outcome decode(std::string_view text, bool wholeText) {
  Outcome out;
  std::string fixed;
  std::string_view r = text;
  const bool repaired = NeedsRepair(text);
  if (repaired) {
    fixed = Repaired(text);
    r = fixed;
  }
  auto original = [&](std::size_t offset) { return repaired ? OriginalOffset(text, offset) : offset; };

  Value root;
  Builder builder(root);
  Reading reading{r.data(), false};
  bool ok = false;
  try {
    ok = Value::sax_parse(ReadingIterator(r.data(), &reading), ReadingIterator(r.data() + r.size(), &reading),
                          &builder, Value::input_format_t::json, wholeText);
  } catch (const std::exception& e) {
    out.error = std::string("cannot read JSON: ") + e.what();
    return out;
  }
  out.used = original(static_cast<std::size_t>(reading.furthest - r.data()));
  out.wantedMore = reading.wantedMore;
  if (ok) {
    out.value = std::move(root);
    return out;
  }
  if (builder.tooDeep) {
    out.tooDeep = true;
    out.error = "parse error at byte " + std::to_string(out.used) + ": nesting deeper than " +
                std::to_string(maxDepth) + " levels";
    return out;
  }
  // The library counts the end of the text as one more byte read; a number's look-ahead is given back first.
  out.cutShort = builder.errorAt > r.size();
  const std::size_t at = builder.errorAt == 0 ? 0 : original(builder.errorAt - 1) + 1;
  out.error = "parse error at byte " + std::to_string(at) + ": " + decoderMessage(builder.error);
  return out;
}

}  // namespace

Result<Value> Parse(std::string_view text) {
  Outcome o = decode(text, true);
  if (!o.value) return Error::New(std::move(o.error));
  // The decoder takes a NUL byte for the end of the text; a NUL can stand nowhere inside a value, so one found after a
  // whole value starts trailing data.
  if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
    return Error::New("parse error at byte " + std::to_string(nul + 1) +
                      ": syntax error while parsing value - unexpected NUL byte; expected end of input");
  }
  return std::move(*o.value);
}

Prefix ParsePrefix(std::string_view text) {
  Outcome o = decode(text, false);
  Prefix p;
  if (o.value) {
    if (o.value->is_number()) {
      // A number ends only at the byte after it; at the end of the text more digits may follow.
      if (o.wantedMore) {
        p.complete = false;
        return p;
      }
      p.used = o.used - 1;
    } else {
      p.used = o.used;
    }
    p.value = std::move(o.value);
    return p;
  }
  if (o.cutShort) {
    p.complete = false;
    return p;
  }
  p.error = std::move(o.error);
  return p;
}

}  // namespace calvimere::base::json
