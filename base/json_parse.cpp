#include <iterator>
#include <new>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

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

// Builds the tree of one value so that no step, not even a failed one, lets go of a value with members: the library's
// own builder grows each object by copying its members and letting the old ones go, and letting a value go needs
// memory (see Drop). Nesting is limited, and the first error is kept.
class Builder {
 public:
  using number_integer_t = Value::number_integer_t;
  using number_unsigned_t = Value::number_unsigned_t;
  using number_float_t = Value::number_float_t;
  using string_t = Value::string_t;
  using binary_t = Value::binary_t;

  explicit Builder(Value& root) : root_(root) {}
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;
  ~Builder() { Abandon(); }

  bool null() { return put(Value()); }
  bool boolean(bool v) { return put(Value(v)); }
  bool number_integer(number_integer_t v) { return put(Value(v)); }
  bool number_unsigned(number_unsigned_t v) { return put(Value(v)); }
  bool number_float(number_float_t v, const string_t& /*text*/) { return put(Value(v)); }
  bool string(string_t& v) { return put(Value(std::move(v))); }
  bool binary(binary_t& v) { return put(Value::binary(std::move(v))); }
  bool start_object(std::size_t /*size*/) { return open(Value(), true); }
  bool key(string_t& v) {
    open_.back().key = std::move(v);
    return true;
  }
  bool end_object() {
    open_.back().value = objectOf(open_.back().members);
    return close();
  }
  bool start_array(std::size_t /*size*/) { return open(Value::array(), false); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t position, const std::string& /*lastToken*/, const Value::exception& e) {
    errorAt = position;
    error = e.what();
    return false;
  }

  // Takes apart whatever was read, the root included.
  void Abandon() noexcept {
    for (Open& o : open_) {
      Drop(o.value);
      for (auto& m : o.members) Drop(m.second);
    }
    open_.clear();
    Drop(root_);
  }

  bool tooDeep = false;
  std::size_t errorAt = 0;  // the library's 1-based count of bytes read at the error
  std::string error;

 private:
  // A container still being read. An array's items go straight into `value`; an object's members wait in `members`,
  // duplicates included, until its end, when they are moved into `value` once.
  struct Open {
    Value value;
    bool object = false;
    std::vector<std::pair<std::string, Value>> members;
    std::string key;  // the key whose value comes next
  };

  // False, and nothing opened, past the nesting limit.
  bool open(Value v, bool object) {
    if (open_.size() >= maxDepth) {
      tooDeep = true;
      return false;
    }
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
  std::optional<Tree> value;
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
  Builder builder(root);  // takes apart what it read, unless it is handed on
  Reading reading{r.data(), false};
  bool ok = false;
  try {
    ok = Value::sax_parse(ReadingIterator(r.data(), &reading), ReadingIterator(r.data() + r.size(), &reading),
                          &builder, Value::input_format_t::json, wholeText);
  } catch (const std::bad_alloc&) {
    throw;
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

Result<Tree> Parse(std::string_view text) {
  try {
    Outcome o = decode(text, true);
    if (!o.value) return Error::New(std::move(o.error));
    // The decoder takes a NUL byte for the end of the text; a NUL can stand nowhere inside a value, so one found after
    // a whole value starts trailing data.
    if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
      return Error::New("parse error at byte " + std::to_string(nul + 1) +
                        ": syntax error while parsing value - unexpected NUL byte; expected end of input");
    }
    return std::move(*o.value);
  } catch (const std::bad_alloc&) {
    return noMemory;
  }
}

Prefix ParsePrefix(std::string_view text) {
  Outcome o;
  try {
    o = decode(text, false);
  } catch (const std::bad_alloc&) {
    Prefix p;
    p.error = noMemory.text();
    return p;
  }
  Prefix p;
  if (o.value) {
    if (o.value->value().is_number()) {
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
