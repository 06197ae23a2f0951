// The one JSON writer and the typed reader of every document the program writes or reads strictly.
//
//   json::Value v = json::Value::object();            // keys keep the order in which they are set
//   v["op"] = "status";
//   std::string wire = json::Write(v, {.htmlSafe = true});            // {"op":"status"}
//   std::string doc = json::Write(v, {.indent = true, .sortKeys = true});
//
//   auto doc = json::Parse(text);                      // one value; trailing data, bad JSON -> error with position
//   json::Fields f(*doc);                              // typed fields: ints only as int64 literals, ...
//   f.Int("version", version); f.Text("name", name);
//   if (!f.ok()) ...                                   // a field of the wrong kind was met
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace calvimere::base::json {

// Objects keep insertion order (declared order); `sortKeys` writes them sorted by bytes instead.
using Value = nlohmann::ordered_json;

// The library's own destruction of a value with members needs memory (it stacks the members first), and a destructor
// that cannot get it ends the program. Drop takes `v` apart leaves first instead and needs none; `v` is left an empty
// container or a scalar. It recurses once per level, which Parse bounds.
void Drop(Value& v) noexcept;

// A value taken apart with Drop when it goes, so that letting it go needs no memory: what Parse answers, and the
// holder for any document that may be let go while memory runs out.
//
//   json::Tree doc = json::Value::object();
//   doc.value()["op"] = "status";
//   use(doc);                                          // a Tree reads as the const Value it holds
class Tree {
 public:
  Tree() = default;
  Tree(Value&& v) noexcept : v_(std::move(v)) {}  // NOLINT(google-explicit-constructor)
  Tree(Tree&& o) noexcept : v_(std::move(o.v_)) {}
  Tree& operator=(Tree&& o) noexcept;
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;
  ~Tree() { Drop(v_); }

  Value& value() & { return v_; }
  const Value& value() const& { return v_; }
  operator const Value&() const& { return v_; }  // NOLINT(google-explicit-constructor)
  // A value read out of a Tree that is going would be copied: take `value()` and move it, or keep the Tree.
  operator const Value&() const&& = delete;

 private:
  Value v_;
};

// An empty object with room for `members` members, for a large document filled by appending (core/config/jsonobject.h's
// `put`, which checks the count in Debug builds): an object that grows copies every member it holds.
Value ObjectWithRoom(std::size_t members);

// Marks the error of a decoding that ran out of memory: the text may well be whole, so it is no sign of damage.
inline constexpr Mark outOfMemory{"out of memory"};

struct WriteOptions {
  bool indent = false;    // two blanks per level, "k": v, empty [] and {}, no final newline
  bool sortKeys = false;  // object keys sorted by bytes at every level
  bool htmlSafe = false;  // <, >, & as \u003c \u003e \u0026 (U+2028/U+2029 are always escaped)
};

// Writes `v`. Strings: invalid UTF-8 bytes as \ufffd; \" \\ \n \r \t; other control characters as \u00xx (lower-case
// hex); U+2028/U+2029 as \u2028 \u2029; other non-ASCII raw. Integers in decimal; floats in shortest round-trip text.
std::string Write(const Value& v, const WriteOptions& opt = {});

// Appends one JSON string literal (quotes included) with the escapes above.
void AppendString(std::string& out, std::string_view s, bool htmlSafe = false);

// Parses exactly one JSON value (white space around it allowed, nothing else). Invalid UTF-8 inside strings reads as
// U+FFFD, and so do escapes of lone UTF-16 surrogate halves. Duplicate keys: the last one wins. Documents nested
// deeper than 512 levels are refused. A number of more than 4096 bytes is read as the decoder reads it, from a short
// text of its value (an error quotes that text). The error text is the decoder's, with its byte position
// ("parse error at byte 4: syntax error while parsing value - ...") and the token it quotes cut to its first 64 bytes
// and "..."; running out of memory is an error marked
// `outOfMemory` instead. Neither a failure nor the answer's end needs memory.
Result<Tree> Parse(std::string_view text);

// The events of one JSON value, read with Parse's rules, for a reader that keeps only what it needs instead of the
// tree. Each answers false to stop the walk. Texts and keys may be moved from.
//
//   struct Count : json::Events { ... bool String(std::string& s) override { ++texts; return true; } ... };
//   Count c;
//   if (auto r = json::Walk(text, c); !r) ...   // the same error texts as Parse, after whatever events came before
class Events {
 public:
  virtual ~Events() = default;
  virtual bool Null() = 0;
  virtual bool Boolean(bool v) = 0;
  virtual bool Integer(std::int64_t v) = 0;    // a negative integer
  virtual bool Unsigned(std::uint64_t v) = 0;  // an integer without a sign
  virtual bool Float(double v) = 0;
  virtual bool String(std::string& v) = 0;
  virtual bool Key(std::string& v) = 0;
  virtual bool StartObject() = 0;
  virtual bool EndObject() = 0;
  virtual bool StartArray() = 0;
  virtual bool EndArray() = 0;
};

// Marks the error of a walk that `events` stopped.
inline constexpr Mark walkStopped{"walk stopped"};

// Walks exactly one JSON value as Parse reads it (repaired texts, nesting, NUL bytes, error texts, running out of
// memory) and hands `events` what it reads in document order. Nothing is kept; the answer is Parse's error, if any.
Result<void> Walk(std::string_view text, Events& events);

// Reads one JSON value from the start of `text` and tells how many bytes it took (the rest is left alone), for
// framing on streams. `complete` is false when the text ended inside the value (more bytes may make it whole); a
// number at the very end counts as cut short too, as more digits may follow (at the end of the stream, Parse decides).
// Invalid UTF-8 and nesting deeper than 512 levels are handled as in Parse.
struct Prefix {
  std::optional<Tree> value;   // set when a whole value was read
  std::size_t used = 0;        // bytes consumed by that value
  bool complete = true;        // false: text ended before the value did
  std::string error;           // set when the bytes can never become a value
};
Prefix ParsePrefix(std::string_view text);

// Typed access to the fields of one object: a field of the wrong kind marks the reader as failed and leaves the
// target unchanged; an absent field or null leaves the target unchanged. Keys match exactly.
class Fields {
 public:
  explicit Fields(const Value& object);  // a value that is not an object fails at once

  // An integer literal in the signed 64-bit range only (1.0, 1e3 and 9223372036854775808 fail).
  Fields& Int(std::string_view key, std::int64_t& out);
  Fields& Int(std::string_view key, std::optional<std::int64_t>& out);
  Fields& Bool(std::string_view key, bool& out);
  Fields& Bool(std::string_view key, std::optional<bool>& out);
  Fields& Text(std::string_view key, std::string& out);
  Fields& Text(std::string_view key, std::optional<std::string>& out);
  // A list of texts; null leaves `out` unset (so null and [] stay apart); any item not a text fails.
  Fields& Texts(std::string_view key, std::optional<std::vector<std::string>>& out);
  Fields& Texts(std::string_view key, std::vector<std::string>& out);

  // The nested value under `key` when present and not null (no kind check), else nullptr.
  const Value* Get(std::string_view key) const;

  bool ok() const { return ok_; }
  // Name of the first field that failed, for callers that report it.
  const std::string& failedKey() const { return failedKey_; }

 private:
  void fail(std::string_view key);
  const Value* obj_;
  bool ok_ = true;
  std::string failedKey_;
};

}  // namespace calvimere::base::json
