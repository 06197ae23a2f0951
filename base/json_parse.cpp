#include <iterator>
#include <new>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/json_number.h"
#include "base/json_repair.h"
#include "base/text.h"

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

// The library's event interface over `Events`: the nesting limit, and the first error with its position.
class Sax {
 public:
  using number_integer_t = Value::number_integer_t;
  using number_unsigned_t = Value::number_unsigned_t;
  using number_float_t = Value::number_float_t;
  using string_t = Value::string_t;
  using binary_t = Value::binary_t;

  explicit Sax(Events& e) : e_(e) {}

  bool null() { return go(e_.Null()); }
  bool boolean(bool v) { return go(e_.Boolean(v)); }
  bool number_integer(number_integer_t v) { return go(e_.Integer(v)); }
  bool number_unsigned(number_unsigned_t v) { return go(e_.Unsigned(v)); }
  bool number_float(number_float_t v, const string_t& /*text*/) { return go(e_.Float(v)); }
  bool string(string_t& v) { return go(e_.String(v)); }
  // JSON text holds no binary values.
  bool binary(binary_t& /*v*/) { return go(false); }
  bool start_object(std::size_t /*size*/) { return deeper() && go(e_.StartObject()); }
  bool key(string_t& v) { return go(e_.Key(v)); }
  bool end_object() {
    --depth_;
    return go(e_.EndObject());
  }
  bool start_array(std::size_t /*size*/) { return deeper() && go(e_.StartArray()); }
  bool end_array() {
    --depth_;
    return go(e_.EndArray());
  }
  bool parse_error(std::size_t position, const std::string& lastToken, const Value::exception& e) {
    errorAt = position;
    error = e.what();
    cutToken(lastToken);
    return false;
  }

  // The decoder's message quotes the token it read last ('...'), which may be a whole text or number of the document:
  // only its beginning is kept.
  void cutToken(const std::string& token) {
    constexpr std::size_t kept = 64;
    if (token.size() <= kept) return;
    const std::size_t at = error.find(token);
    if (at == 0 || at == std::string::npos || error[at - 1] != '\'' || error.compare(at + token.size(), 1, "'") != 0) {
      return;
    }
    error.replace(at, token.size(), std::string(Beginning(token, kept)) + "...");
  }

  bool tooDeep = false;
  bool stopped = false;     // `Events` asked to stop
  std::size_t errorAt = 0;  // the library's 1-based count of bytes read at the error
  std::string error;

 private:
  // False, and nothing opened, past the nesting limit.
  bool deeper() {
    if (depth_ >= maxDepth) {
      tooDeep = true;
      return false;
    }
    ++depth_;
    return true;
  }
  bool go(bool on) {
    stopped = !on;
    return on;
  }

  Events& e_;
  int depth_ = 0;
};

// Builds the tree of one value so that no step, not even a failed one, lets go of a value with members: the library's
// own builder grows each object by copying its members and letting the old ones go, and letting a value go needs
// memory (see Drop).
class Builder final : public Events {
 public:
  explicit Builder(Value& root) : root_(root) {}
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;
  ~Builder() override { Abandon(); }

  bool Null() override { return put(Value()); }
  bool Boolean(bool v) override { return put(Value(v)); }
  bool Integer(std::int64_t v) override { return put(Value(v)); }
  bool Unsigned(std::uint64_t v) override { return put(Value(v)); }
  bool Float(double v) override { return put(Value(v)); }
  bool String(std::string& v) override { return put(Value(std::move(v))); }
  bool StartObject() override { return open(Value(), true); }
  bool Key(std::string& v) override {
    open_.back().key = std::move(v);
    return true;
  }
  bool EndObject() override {
    open_.back().value = objectOf(open_.back().members);
    return close();
  }
  bool StartArray() override { return open(Value::array(), false); }
  bool EndArray() override { return close(); }

  // Takes apart whatever was read, the root included.
  void Abandon() noexcept {
    for (Open& o : open_) {
      Drop(o.value);
      for (auto& m : o.members) Drop(m.second);
    }
    open_.clear();
    Drop(root_);
  }

 private:
  // A container still being read. An array's items go straight into `value`; an object's members wait in `members`,
  // duplicates included, until its end, when they are moved into `value` once.
  struct Open {
    Value value;
    bool object = false;
    std::vector<std::pair<std::string, Value>> members;
    std::string key;  // the key whose value comes next
  };

  bool open(Value v, bool object) {
    open_.push_back(Open{std::move(v), object, {}, {}});
    return true;
  }

  // Hands `v` to the container being read, or makes it the root. A step that fails for want of memory leaves `v` where
  // it was, so that Abandon still finds it: growing a vector of values moves them, and only after its new room is had.
  bool put(Value&& v) {
    putAt(open_.size(), std::move(v));
    return true;
  }
  void putAt(std::size_t depth, Value&& v) {
    if (depth == 0) {
      root_ = std::move(v);
    } else if (Open& into = open_[depth - 1]; into.object) {
      into.members.emplace_back(std::move(into.key), std::move(v));
    } else {
      into.value.get_ref<Value::array_t&>().push_back(std::move(v));
    }
  }

  // The finished container joins the one around it; only then is its place let go (it holds nothing by then).
  bool close() {
    putAt(open_.size() - 1, std::move(open_.back().value));
    open_.pop_back();
    return true;
  }

  // An object of the members in the order of their first appearance, each with its last value, as a decoded document
  // reads duplicate keys.
  static Value objectOf(std::vector<std::pair<std::string, Value>>& members) {
    Value out = Value::object();
    auto& map = out.get_ref<Value::object_t&>();
    map.reserve(members.size());
    std::vector<bool> replaced(members.size(), false);
    dropDuplicates(members, replaced);
    for (std::size_t i = 0; i < members.size(); ++i) {
      // Room is reserved: the pair is built from moved parts, which needs no memory.
      if (!replaced[i]) map.emplace_back(std::move(members[i].first), std::move(members[i].second));
    }
    return out;
  }

  // Gives each key's first member the value of its last one and marks the later ones as replaced.
  static void dropDuplicates(std::vector<std::pair<std::string, Value>>& members, std::vector<bool>& replaced) {
    // A few members are compared with each other; more are found through a table.
    constexpr std::size_t fewMembers = 16;
    auto takeOver = [&](std::size_t first, std::size_t later) {
      Drop(members[first].second);
      members[first].second = std::move(members[later].second);
      replaced[later] = true;
    };
    if (members.size() <= fewMembers) {
      for (std::size_t i = 1; i < members.size(); ++i) {
        for (std::size_t j = 0; j < i; ++j) {
          if (!replaced[j] && members[j].first == members[i].first) {
            takeOver(j, i);
            break;
          }
        }
      }
      return;
    }
    std::unordered_map<std::string_view, std::size_t> first;
    first.reserve(members.size());
    for (std::size_t i = 0; i < members.size(); ++i) {
      const auto [at, fresh] = first.try_emplace(members[i].first, i);
      if (!fresh) takeOver(at->second, i);
    }
  }

  Value& root_;
  std::vector<Open> open_;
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
  bool ok = false;
  std::size_t used = 0;     // original bytes read, the decoder's look-ahead after a number included
  bool wantedMore = false;  // the decoder asked for a byte past the end of the text
  bool cutShort = false;    // the error is the end of the text itself
  bool stopped = false;     // the events asked to stop
  std::string error;
};

// Hands `events` the value at the start of `text` (all of it when `wholeText`).
Outcome decode(std::string_view text, bool wholeText, Events& events) {
  Outcome out;
  std::string fixed;
  std::string_view r = text;
  const bool repaired = NeedsRepair(text);
  if (repaired) {
    fixed = Repaired(text);
    r = fixed;
  }
  // Long numbers stand as their short texts; the repaired copy is then no longer needed, as offsets map to `text`.
  const std::optional<ShortNumbers> shortened = ShortNumbers::Of(r);
  if (shortened) {
    r = shortened->text();
    std::string().swap(fixed);
  }
  auto original = [&](std::size_t offset) {
    if (shortened) offset = shortened->OriginalOffset(offset);
    return repaired ? OriginalOffset(text, offset) : offset;
  };

  Sax sax(events);
  Reading reading{r.data(), false};
  try {
    out.ok = Value::sax_parse(ReadingIterator(r.data(), &reading), ReadingIterator(r.data() + r.size(), &reading),
                              &sax, Value::input_format_t::json, wholeText);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    out.error = std::string("cannot read JSON: ") + e.what();
    return out;
  }
  out.used = original(static_cast<std::size_t>(reading.furthest - r.data()));
  out.wantedMore = reading.wantedMore;
  if (out.ok) return out;
  if (sax.stopped) {
    out.stopped = true;
    out.error = "parse error at byte " + std::to_string(out.used) + ": stopped";
    return out;
  }
  if (sax.tooDeep) {
    out.error = "parse error at byte " + std::to_string(out.used) + ": nesting deeper than " +
                std::to_string(maxDepth) + " levels";
    return out;
  }
  // The library counts the end of the text as one more byte read; a number's look-ahead is given back first.
  out.cutShort = sax.errorAt > r.size();
  const std::size_t at = sax.errorAt == 0 ? 0 : original(sax.errorAt - 1) + 1;
  out.error = "parse error at byte " + std::to_string(at) + ": " + decoderMessage(sax.error);
  return out;
}

// Made at start: telling that memory ran out must need none.
const Error noMemory = Error::New("cannot read JSON: out of memory").Marked(outOfMemory);

}  // namespace

void Drop(Value& v) noexcept {
  if (auto* a = v.get_ptr<Value::array_t*>()) {
    while (!a->empty()) {
      Drop(a->back());
      a->pop_back();
    }
  } else if (auto* o = v.get_ptr<Value::object_t*>()) {
    while (!o->empty()) {
      Drop(o->back().second);
      o->pop_back();
    }
  }
}

Value ObjectWithRoom(std::size_t members) {
  Value v = Value::object();
  v.get_ref<Value::object_t&>().reserve(members);
  return v;
}

Tree& Tree::operator=(Tree&& o) noexcept {
  Drop(v_);
  v_ = std::move(o.v_);
  return *this;
}

Result<void> Walk(std::string_view text, Events& events) {
  try {
    Outcome o = decode(text, true, events);
    if (o.stopped) return Error::New(std::move(o.error)).Marked(walkStopped);
    if (!o.ok) return Error::New(std::move(o.error));
    // The decoder takes a NUL byte for the end of the text; a NUL can stand nowhere inside a value, so one found after
    // a whole value starts trailing data.
    if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
      return Error::New("parse error at byte " + std::to_string(nul + 1) +
                        ": syntax error while parsing value - unexpected NUL byte; expected end of input");
    }
    return Ok();
  } catch (const std::bad_alloc&) {
    return noMemory;
  }
}

Result<Tree> Parse(std::string_view text) {
  Value root;
  Builder builder(root);  // takes apart what it read, unless it is handed on
  if (auto r = Walk(text, builder); !r) return r.error();
  return Tree(std::move(root));
}

Prefix ParsePrefix(std::string_view text) {
  Prefix p;
  Value root;
  Builder builder(root);
  Outcome o;
  try {
    o = decode(text, false, builder);
  } catch (const std::bad_alloc&) {
    p.error = noMemory.text();
    return p;
  }
  if (o.ok) {
    if (root.is_number()) {
      // A number ends only at the byte after it; at the end of the text more digits may follow.
      if (o.wantedMore) {
        p.complete = false;
        return p;
      }
      p.used = o.used - 1;
    } else {
      p.used = o.used;
    }
    p.value = Tree(std::move(root));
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
