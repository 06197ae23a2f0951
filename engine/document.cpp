/*
 * Decodes the configuration text into a Document while the JSON reader walks it, keeping a stack
 * of Frames instead of building a tree. A constant table of Kinds and Members says which keys each
 * object may hold and how each value is read. Each object frame gathers its values in a Record and
 * keeps its own highest-ranked fault. When the frame closes, that fault passes to the enclosing
 * object as a value fault, and the top object's fault becomes the decode error. A kind's end hook
 * moves what the object decides into the Document, but only while no fault has been met anywhere.
 * CheckTags takes a decoded Document and refuses duplicate tags and references to tags that are
 * not there.
 */
#include "engine/document.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <span>
#include <unordered_set>
#include <utility>

#include "base/json.h"
#include "base/text.h"
#include "engine/docreader.h"

// The document is read as the JSON reader's events, never as a tree: each object's members are checked as they come
// and what the object's end decides (its type's keys, a missing tag, values owned by a tag read later) waits in a
// small record; lists are read element by element and let go. So decoding holds little more than what the Document
// keeps, whatever the document's shape.
//
// Of several faults in one object, a wrong or missing type is told first, then an unknown or repeated key, then a
// value, then what the object's end finds; among equals the first in the document. A fault of the JSON text itself
// is told before all of them.

namespace calvimere::engine {
namespace {

// As an index, npos marks a frame that is not a list element. As an ordinal, it makes an end fault
// sort after every member.
constexpr std::size_t npos = std::numeric_limits<std::size_t>::max();

// What an object's members and nested parts leave for its end.
struct Record {
  // Only the fields a kind's members point at are filled; the rest stay empty for that kind.
  std::string type, tag, server, uuid, password, level, output, url, path, initialPath, action, outbound,
      interfaceName, fingerprint, publicKey, shortID;
  bool enabled = false, disabled = false, timestamp = false, utlsOn = false, realityOn = false;
  std::size_t refs = 0;             // references read (a selector's outbounds)
  TagList kept;                     // texts kept for the end: a tunnel's prefixes, a TLS object's pins
  std::vector<CheckedValue> later;  // values of nested parts, for an owner named at the end
};

struct Kind;

// type is read first and faults at rank 0; texts and refTexts take a string or a list of strings;
// headers takes an object whose values are strings or lists of strings.
enum class How { type, text, choice, flag, integer, duration, texts, refText, refTexts, object, objects, headers };

// A check of each text of a member.
enum class Check { none, prefix, portRange, interfaceName };

// Every bit set, so an untyped member, or one without types, belongs to every type.
constexpr unsigned allTypes = ~0u;

// One key of an object kind and how its value is read.
struct Member {
  std::string_view key = {};
  How how = How::text;
  // Null means the text is checked and then dropped.
  std::string Record::*text = nullptr;  // where a text is kept
  bool Record::*flag = nullptr;         // where a flag is kept
  unsigned types = allTypes;            // of a typed kind: a bit for each type that has the key
  Check check = Check::none;
  bool keep = false;                              // texts: kept in the record's `kept`
  std::optional<ValueKind> judged = {};           // kept texts judged at creation: only the first at fault is kept
  TagKind tagKind = TagKind::outbound;            // refText, refTexts
  const Kind* kind = nullptr;                     // object, objects
  std::string_view what = {};                     // choice: what the error calls it
  std::span<const std::string_view> choices = {};  // choice
  std::int64_t lo = 0, hi = 0;                    // integer
};

class Decoder;
struct Frame;

// A kind's members are looked up by their place, and Frame::ordinalOf holds 32 places, so a kind
// may have at most 32 members.
struct Kind {
  std::string_view name;                   // typed kinds: "outbound" in "unknown outbound type"
  std::span<const std::string_view> types;  // empty: untyped
  bool tagged;                             // the "tag" must be there
  std::span<const Member> members;
  void (*end)(Decoder& d, Frame& f) = nullptr;  // checks and keeps what the object's end decides
};

// A fault waiting for its object's end: the most important one is told.
struct Fault {
  int rank;             // 0 type, 1 key, 2 value, 3 end
  std::size_t ordinal;  // of the member it stands at
  std::string text;
};

// An object, a list or a value being read.
struct Frame {
  // A skip frame swallows a value that is not read, counting nested containers in items. A headers
  // frame reads one object of header names. A headerTexts frame reads one header's list.
  enum class Is { object, list, skip, headers, headerTexts } is;
  // Where it stands: `head`, "[index]" in a list, `tail`.
  std::string head = {};
  std::size_t index = npos;
  std::string tail = {};
  const Kind* kind = nullptr;      // object
  const Member* member = nullptr;  // object: the member whose value comes next (null: not read); list: its member
  std::size_t ordinal = 0;         // object: members read so far
  // object: the ordinal (from 1) of each member met by its place in the kind, 0 for none (a kind has at most 32)
  std::array<std::size_t, 32> ordinalOf{};
  std::size_t items = 0;          // list: elements read; skip: depth; headerTexts: whether one failed
  std::string headerKey = {};     // headers: the key whose value comes next
  Record rec = {};
  std::optional<Fault> fault = {};

  // For example head "route.rules", index 3 and tail ".outbound" give "route.rules[3].outbound".
  std::string where() const { return index == npos ? head + tail : head + "[" + std::to_string(index) + "]" + tail; }
};

// A scalar event.
struct Scalar {
  // s points at the reader's own string, so a kept text is moved out of it rather than copied.
  enum class Is { null, boolean, integer, unsigned_, floating, text } is;
  bool b = false;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  std::string* s = nullptr;
};

// "where: what", or "what" at the top.
std::string faultText(const std::string& where, const std::string& what) {
  return where.empty() ? what : where + ": " + what;
}

std::string outboundOwner(const std::string& tag) { return "outbound " + base::Quote(tag); }

// Every callback returns true, so the walk never stops for a document fault; faults are recorded
// and told once the walk ends.
class Decoder final : public base::json::Events {
 public:
  explicit Decoder(const Kind& top) : top_(top) {}

  bool Null() override { return scalar({Scalar::Is::null}); }
  bool Boolean(bool v) override { return scalar({Scalar::Is::boolean, v}); }
  bool Integer(std::int64_t v) override { return scalar({Scalar::Is::integer, false, v}); }
  bool Unsigned(std::uint64_t v) override { return scalar({Scalar::Is::unsigned_, false, 0, v}); }
  // A float is never accepted, so any member that gets one reports the wrong kind.
  bool Float(double /*v*/) override { return scalar({Scalar::Is::floating}); }
  bool String(std::string& v) override { return scalar({Scalar::Is::text, false, 0, 0, &v}); }
  bool StartObject() override { return container(true); }
  bool StartArray() override { return container(false); }
  bool Key(std::string& k) override;
  bool EndObject() override { return end(); }
  bool EndArray() override { return end(); }

  // The fault to tell, if any.
  const std::optional<std::string>& fault() const { return told_; }

  Document doc;
  TagList endpointTags;  // endpoints count as outbounds and inbounds, after them

  // The object below the top frame, which holds the value being read.
  Frame& owner(std::size_t below = 1) {
    // Looks down from the `below`-th frame from the top for the nearest object; owner(0) may
    // return the top frame itself, and the first frame is the fallback.
    for (std::size_t i = stack_.size() - below; i-- > 0;) {
      if (stack_[i].is == Frame::Is::object) return stack_[i];
    }
    return stack_.front();
  }
  // A fault of the value being read, told at `where`.
  void valueFault(const std::string& where, const std::string& what) {
    // A scalar member's fault belongs to the object on top. A list or headers frame's fault
    // belongs to the object below it. The object's current ordinal sorts it with the member being
    // read.
    Frame& o = stack_.back().is == Frame::Is::object ? stack_.back() : owner();
    faultAt(o, 2, o.ordinal, faultText(where, what));
  }
  void faultAt(Frame& f, int rank, std::size_t ordinal, std::string text) {
    // faulted_ is set even when this fault loses to one already kept, so keeping() turns false at
    // the first fault anywhere.
    faulted_ = true;
    // A lower rank wins, and within one rank the lower ordinal, meaning the earlier member in the
    // document.
    if (!f.fault || rank < f.fault->rank || (rank == f.fault->rank && ordinal < f.fault->ordinal)) {
      f.fault = Fault{rank, ordinal, std::move(text)};
    }
  }
  // No fault so far anywhere: what an object's end keeps is still wanted.
  bool keeping() const { return !faulted_; }
  void ref(Frame& obj, std::string_view key, TagKind kind, std::string_view tag) {
    if (!keeping()) return;
    // The place is split as DocReader::Ref splits it. An object in a list keeps its head and
    // index, and the key joins the tail.
    if (obj.index == npos) {
      doc.references.Add(kind, tag, DocAt(obj.where(), key), std::nullopt, "");
    } else {
      doc.references.Add(kind, tag, obj.head, obj.index, obj.tail + "." + std::string(key));
    }
  }

 private:
  bool scalar(const Scalar& v);
  bool container(bool object);
  bool end();
  void member(Frame& obj, const Member& m, const Scalar* v, bool object);
  void text(Frame& obj, const Member& m, std::size_t i, bool listed, std::string& s);
  void push(Frame f) { stack_.push_back(std::move(f)); }
  void skip() { push(Frame{Frame::Is::skip}); }
  void closeObject(Frame& f);

  const Kind& top_;
  std::vector<Frame> stack_;
  bool faulted_ = false;
  std::optional<std::string> told_;
};

// Where the member `key` of `obj` stands, as a place of its own.
Frame memberFrame(const Frame& obj, std::string_view key, Frame::Is is) {
  Frame f{is};
  if (obj.index == npos) {
    f.head = DocAt(obj.where(), key);
  } else {
    f.head = obj.head;
    f.index = obj.index;
    f.tail = obj.tail + "." + std::string(key);
  }
  return f;
}

bool Decoder::Key(std::string& k) {
  Frame& f = stack_.back();
  if (f.is == Frame::Is::headers) {
    f.headerKey = std::move(k);
    return true;
  }
  // Keys inside skipped values are ignored; list frames never get keys.
  if (f.is != Frame::Is::object) return true;  // skipped
  // The ordinal grows even for unknown and duplicate keys, so every ordinal follows document
  // order.
  const std::size_t ordinal = ++f.ordinal;
  f.member = nullptr;
  const auto members = f.kind->members;
  std::size_t at = 0;
  while (at < members.size() && members[at].key != k) ++at;
  if (at == members.size()) {
    faultAt(f, 1, ordinal, faultText(f.where(), "unknown field " + base::QuoteBeginning(k)));
  } else if (f.ordinalOf[at] != 0) {
    faultAt(f, 1, ordinal, faultText(f.where(), "duplicate field " + base::QuoteBeginning(k)));
  } else {
    f.ordinalOf[at] = ordinal;
    // An unknown or duplicate key leaves member null, so its value is ignored or skipped.
    f.member = &members[at];
  }
  return true;
}

bool Decoder::scalar(const Scalar& v) {
  // A scalar at the top means the document is not an object.
  if (stack_.empty()) {
    told_ = "want an object";
    faulted_ = true;
    return true;
  }
  Frame& f = stack_.back();
  switch (f.is) {
    case Frame::Is::skip:
      break;
    case Frame::Is::object:
      // A null member means the key was refused, and its scalar is dropped.
      if (f.member != nullptr) member(f, *f.member, &v, false);
      break;
    case Frame::Is::list: {
      const std::size_t i = f.items++;
      const Member& m = *f.member;
      // Only a fault needs the element's place.
      auto at = [&] { return DocAt(f.where(), i); };
      if (m.how == How::objects) {
        valueFault(at(), "want an object");
      } else if (v.is == Scalar::Is::text) {
        // List elements are texts of the object below the list frame, so they go to that object's
        // record.
        text(owner(), m, i, true, *v.s);
      } else {
        valueFault(at(), "want a string");
      }
      break;
    }
    case Frame::Is::headers:
      if (v.is != Scalar::Is::text) valueFault(DocAt(f.where(), base::Beginning(f.headerKey, 64)), "want a string or a list of strings");
      break;
    case Frame::Is::headerTexts:
      // items works as a flag here, so only the first element that is not a string is reported.
      if (v.is != Scalar::Is::text && f.items == 0) {
        f.items = 1;
        valueFault(f.where(), "want a string or a list of strings");
      }
      break;
  }
  return true;
}

bool Decoder::container(bool object) {
  if (stack_.empty()) {
    // A list at the top is refused and then swallowed whole by a skip frame.
    if (!object) {
      told_ = "want an object";
      faulted_ = true;
      skip();
      return true;
    }
    Frame t{Frame::Is::object};
    t.kind = &top_;
    push(std::move(t));
    return true;
  }
  Frame& f = stack_.back();
  switch (f.is) {
    case Frame::Is::skip:
      // A skip frame counts its own nested containers, so the matching end pops it only at depth
      // 0.
      ++f.items;
      break;
    case Frame::Is::object:
      if (f.member == nullptr) {
        skip();
      } else {
        member(f, *f.member, nullptr, object);
      }
      break;
    case Frame::Is::list: {
      const std::size_t i = f.items++;
      const Member& m = *f.member;
      // An element object's head is the list's place and its index is the element's, so it reads
      // "outbounds[2]".
      if (m.how == How::objects && object) {
        Frame e{Frame::Is::object};
        e.head = f.where();
        e.index = i;
        e.kind = m.kind;
        push(std::move(e));
      } else {
        valueFault(f.where() + "[" + std::to_string(i) + "]", m.how == How::objects ? "want an object" : "want a string");
        skip();
      }
      break;
    }
    case Frame::Is::headers: {
      const std::string w = DocAt(f.where(), base::Beginning(f.headerKey, 64));
      if (object) {
        valueFault(w, "want a string or a list of strings");
        skip();
      } else {
        Frame l{Frame::Is::headerTexts};
        l.head = w;
        push(std::move(l));
      }
      break;
    }
    case Frame::Is::headerTexts:
      // A container inside a header's list is reported once and skipped.
      if (f.items == 0) {
        f.items = 1;
        valueFault(f.where(), "want a string or a list of strings");
      }
      skip();
      break;
  }
  return true;
}

// The value of member `m` of `obj`: a scalar `v`, or the start of an object or a list.
void Decoder::member(Frame& obj, const Member& m, const Scalar* v, bool object) {
  // A null member stays unset, though its key still counts as met, so a repeat of that key is
  // still a duplicate.
  if (v != nullptr && v->is == Scalar::Is::null) return;  // null reads as absent
  const bool isText = v != nullptr && v->is == Scalar::Is::text;
  const auto at = [&] { return DocAt(obj.where(), m.key); };
  const auto wrong = [&](const char* what) {
    valueFault(at(), what);
    // When the wrong value is a container, a skip frame stops its contents being read as this
    // object's members.
    if (v == nullptr) skip();
  };
  switch (m.how) {
    case How::type:
      if (!isText) {
        // The type's fault is ranked 0, so it outranks the object's unknown keys.
        faultAt(obj, 0, obj.ordinal, faultText(at(), "want a string"));
        if (v == nullptr) skip();
        return;
      }
      obj.rec.type = std::move(*v->s);
      return;
    case How::text:
    case How::choice:
    case How::duration:
    case How::refText:
      if (!isText) return wrong("want a string");
      text(obj, m, 0, false, *v->s);
      return;
    case How::flag:
      if (v == nullptr || v->is != Scalar::Is::boolean) return wrong("want true or false");
      if (m.flag != nullptr) obj.rec.*m.flag = v->b;
      return;
    case How::integer: {
      std::int64_t n = 0;
      // A signed integer, or an unsigned one up to the int64 maximum, is accepted; anything else
      // is the wrong kind.
      if (v != nullptr && v->is == Scalar::Is::integer) {
        n = v->i;
      } else if (v != nullptr && v->is == Scalar::Is::unsigned_ &&
                 v->u <= std::uint64_t{std::numeric_limits<std::int64_t>::max()}) {
        n = static_cast<std::int64_t>(v->u);
      } else {
        return wrong("want an integer");
      }
      // An integer is checked for range and never kept.
      if (n < m.lo || n > m.hi) valueFault(at(), "out of range: " + std::to_string(n));
      return;
    }
    case How::texts:
    case How::refTexts:
      if (isText) {
        text(obj, m, 0, true, *v->s);
      } else if (v == nullptr && !object) {
        Frame l = memberFrame(obj, m.key, Frame::Is::list);
        l.member = &m;
        push(std::move(l));
      } else {
        wrong("want a string or a list of strings");
      }
      return;
    case How::object:
      if (v != nullptr || !object) return wrong("want an object");
      {
        Frame o = memberFrame(obj, m.key, Frame::Is::object);
        o.kind = m.kind;
        push(std::move(o));
      }
      return;
    case How::objects:
      if (v != nullptr || object) return wrong("want a list");
      {
        Frame l = memberFrame(obj, m.key, Frame::Is::list);
        l.member = &m;
        push(std::move(l));
      }
      return;
    case How::headers:
      if (v != nullptr || !object) return wrong("want an object");
      push(memberFrame(obj, m.key, Frame::Is::headers));
      return;
  }
}

// The text `s` of member `m` of `obj`, the `i`-th of a list when `listed`.
void Decoder::text(Frame& obj, const Member& m, std::size_t i, bool listed, std::string& s) {
  // A list element's place adds its index, as in "inbounds[0].address[1]".
  const auto at = [&] {
    const std::string w = DocAt(obj.where(), m.key);
    return listed ? DocAt(w, i) : w;
  };
  switch (m.check) {
    case Check::none:
      break;
    case Check::prefix:
      if (!ValidPrefix(s)) valueFault(at(), "invalid prefix " + base::QuoteBeginning(s));
      break;
    case Check::portRange:
      if (!ValidPortRange(s)) valueFault(at(), "invalid port range " + base::QuoteBeginning(s));
      break;
    case Check::interfaceName:
      // An empty interface name means none, so it is not checked.
      if (!s.empty() && !ValidInterfaceName(s)) valueFault(at(), "invalid interface name " + base::QuoteBeginning(s));
      break;
  }
  if (m.keep) {
    // For a judged member only the first text at fault is kept, and only while nothing is kept
    // yet: pins "a", "b", "c" with "b" and "c" at fault keep only "b". An unjudged member keeps
    // every text.
    const bool wanted = !m.judged || (obj.rec.kept.empty() && ValueFault(*m.judged, s));
    if (keeping() && wanted) obj.rec.kept.Add(s);
    return;
  }
  // Kept texts return above, so they never reach the choice, duration or reference checks.
  switch (m.how) {
    case How::choice:
      if (!s.empty() && std::find(m.choices.begin(), m.choices.end(), s) == m.choices.end()) {
        valueFault(at(), "unknown " + std::string(m.what) + " " + base::QuoteBeginning(s));
      }
      break;
    case How::duration:
      if (!ValidDuration(s)) valueFault(at(), "invalid duration " + base::QuoteBeginning(s));
      break;
    case How::refText:
      if (!s.empty()) ref(obj, m.key, m.tagKind, s);
      break;
    case How::refTexts:
      // Every element is counted, even an empty one, so a selector listing only "" does not fault
      // as having no tags.
      ++obj.rec.refs;
      ref(obj, m.key, m.tagKind, s);
      break;
    default:
      break;
  }
  // The text is moved into the record last, after every check has used it.
  if (m.text != nullptr) obj.rec.*m.text = std::move(s);
}

bool Decoder::end() {
  Frame& f = stack_.back();
  // items above 0 means this end closes a container nested inside the skipped value.
  if (f.is == Frame::Is::skip && f.items > 0) {
    --f.items;
    return true;
  }
  // closeObject runs while the frame is still on the stack, so end hooks can reach the enclosing
  // object through owner().
  if (f.is == Frame::Is::object) closeObject(f);
  std::optional<Fault> fault = std::move(stack_.back().fault);
  stack_.pop_back();
  if (!fault) return true;
  if (stack_.empty()) {
    told_ = std::move(fault->text);
  } else {
    Frame& o = owner(0);
    // A closed part's fault becomes a value fault of the enclosing object, at the ordinal of the
    // member that held it.
    faultAt(o, 2, o.ordinal, std::move(fault->text));
  }
  return true;
}

// The type and the keys it allows, the tag, then what the kind's end decides.
void Decoder::closeObject(Frame& f) {
  const Kind& k = *f.kind;
  const std::string where = f.where();
  // A type that was not a string has already faulted at rank 0, so it is not reported again as
  // missing.
  if (!k.types.empty() && !(f.fault && f.fault->rank == 0)) {
    std::size_t type = 0;
    while (type < k.types.size() && k.types[type] != f.rec.type) ++type;
    if (f.rec.type.empty()) {
      // Ordinal 0 sorts before every member.
      faultAt(f, 0, 0, faultText(where, "missing type"));
    } else if (type == k.types.size()) {
      faultAt(f, 0, 0, faultText(where, "unknown " + std::string(k.name) + " type " + base::QuoteBeginning(f.rec.type)));
    } else {
      // A key of another type is unknown here; the first in the document is told.
      for (std::size_t i = 0; i < k.members.size(); ++i) {
        // A met key whose types lack this type's bit is unknown here: an outbound of type "direct"
        // with "uuid", which only vless has, gets "unknown field".
        if (f.ordinalOf[i] != 0 && (k.members[i].types & (1u << type)) == 0) {
          faultAt(f, 1, f.ordinalOf[i], faultText(where, "unknown field " + base::QuoteBeginning(k.members[i].key)));
        }
      }
    }
  }
  // After a type or key fault, the tag and the end are not looked at.
  if (f.fault && f.fault->rank <= 1) return;
  if (k.tagged && f.rec.tag.empty()) faultAt(f, 3, npos, faultText(where, "missing tag"));
  // Because ends run only while keeping(), end faults such as a missing server or outbound are
  // told only when nothing else failed first.
  if (k.end != nullptr && keeping()) k.end(*this, f);
}

// The vocabulary: the keys of each kind of object, and what its end decides.

constexpr unsigned bit(int type) { return 1u << type; }

// Creation refuses the first value at fault and looks at no other, so only that one is kept.
void checkLater(Decoder& d, std::string owner, ValueKind kind, std::string value) {
  // A value that passes ValueFault is dropped; only the first one at fault across the whole
  // document is kept.
  if (d.doc.values.empty() && ValueFault(kind, value)) d.doc.values.push_back({std::move(owner), kind, std::move(value)});
}

void endLog(Decoder& d, Frame& f) {
  LogOptions log;
  log.disabled = f.rec.disabled;
  log.level = std::move(f.rec.level);
  log.timestamp = f.rec.timestamp;
  d.doc.log = std::move(log);
  // The output is kept apart from the log options; the platform reports it as unused and never
  // opens it.
  d.doc.logOutput = std::move(f.rec.output);
}

// "warn" and "warning" are both accepted.
constexpr std::string_view levels[] = {"trace", "debug", "info", "warn", "warning", "error", "fatal", "panic"};
constexpr Member logMembers[] = {
    {.key = "disabled", .how = How::flag, .flag = &Record::disabled},
    {.key = "level", .how = How::choice, .text = &Record::level, .what = "level", .choices = levels},
    {.key = "output", .how = How::text, .text = &Record::output},
    {.key = "timestamp", .how = How::flag, .flag = &Record::timestamp},
};
constexpr Kind logKind{.name = "log", .types = {}, .tagged = false, .members = logMembers, .end = endLog};

void endDNSServer(Decoder& d, Frame& f) {
  d.doc.dnsServerTags.Add(f.rec.tag);
  // The server address is checked at creation, named as the DNS server's owner.
  checkLater(d, "DNS server " + base::Quote(f.rec.tag), ValueKind::dnsAddress, std::move(f.rec.server));
}

constexpr std::string_view dnsServerTypes[] = {"tls", "udp"};
constexpr Member dnsServerMembers[] = {
    {.key = "type", .how = How::type},
    {.key = "tag", .how = How::text, .text = &Record::tag},
    {.key = "server", .how = How::text, .text = &Record::server},
    {.key = "detour", .how = How::refText, .types = bit(0), .tagKind = TagKind::outbound},
};
constexpr Kind dnsServerKind{
    .name = "DNS server", .types = dnsServerTypes, .tagged = true, .members = dnsServerMembers, .end = endDNSServer};

void endDNSRule(Decoder& d, Frame& f) {
  // A DNS rule with no server is refused, since it names nowhere to send queries.
  if (f.rec.server.empty()) d.faultAt(f, 3, npos, faultText(f.where(), "missing server"));
}

constexpr Member dnsRuleMembers[] = {
    {.key = "domain_suffix", .how = How::texts},
    {.key = "rule_set", .how = How::refTexts, .tagKind = TagKind::ruleSet},
    {.key = "server", .how = How::refText, .text = &Record::server, .tagKind = TagKind::dnsServer},
};
constexpr Kind dnsRuleKind{.name = "DNS rule", .types = {}, .tagged = false, .members = dnsRuleMembers, .end = endDNSRule};

constexpr std::string_view strategies[] = {"prefer_ipv4", "prefer_ipv6", "ipv4_only", "ipv6_only"};
constexpr Member dnsMembers[] = {
    {.key = "servers", .how = How::objects, .kind = &dnsServerKind},
    {.key = "rules", .how = How::objects, .kind = &dnsRuleKind},
    {.key = "final", .how = How::refText, .tagKind = TagKind::dnsServer},
    {.key = "strategy", .how = How::choice, .what = "strategy", .choices = strategies},
};
constexpr Kind dnsKind{.name = "dns", .types = {}, .tagged = false, .members = dnsMembers};

void endInbound(Decoder& d, Frame& f) {
  // The product runs one tunnel; each more would be a device made as root.
  if (!d.doc.inbounds.empty()) {
    d.faultAt(f, 3, npos, faultText(f.where(), "more than one tun inbound"));
    return;
  }
  d.doc.inboundTags.Add(f.rec.tag);
  // The inbound keeps its tag, every address prefix, and the interface name.
  d.doc.inbounds.push_back({std::move(f.rec.tag), std::move(f.rec.kept), std::move(f.rec.interfaceName)});
}

constexpr std::string_view inboundTypes[] = {"tun"};
constexpr std::string_view stacks[] = {"system", "gvisor", "mixed"};
constexpr Member inboundMembers[] = {
    {.key = "type", .how = How::type},
    {.key = "tag", .how = How::text, .text = &Record::tag},
    {.key = "address", .how = How::texts, .check = Check::prefix, .keep = true},
    {.key = "auto_route", .how = How::flag},
    {.key = "strict_route", .how = How::flag},
    {.key = "stack", .how = How::choice, .what = "stack", .choices = stacks},
    {.key = "interface_name", .how = How::text, .text = &Record::interfaceName, .check = Check::interfaceName},
};
constexpr Kind inboundKind{
    .name = "inbound", .types = inboundTypes, .tagged = true, .members = inboundMembers, .end = endInbound};

// The parts of a TLS object hand their values to it; the engine reads a part's values only when it is enabled.
void endUTLS(Decoder& d, Frame& f) {
  // The utls frame is still on top while it ends, so owner() finds the TLS object that holds it.
  Record& tls = d.owner().rec;
  tls.utlsOn = f.rec.enabled;
  tls.fingerprint = std::move(f.rec.fingerprint);
}

void endReality(Decoder& d, Frame& f) {
  Record& tls = d.owner().rec;
  tls.realityOn = f.rec.enabled;
  tls.publicKey = std::move(f.rec.publicKey);
  tls.shortID = std::move(f.rec.shortID);
}

// The TLS object's values wait for the outbound's tag, which names their owner.
void endTLS(Decoder& d, Frame& f) {
  // A disabled TLS object's pins and parts are not checked.
  if (!f.rec.enabled) return;
  // The values go to the outbound's record, where endOutbound names their owner.
  std::vector<CheckedValue>& later = d.owner().rec.later;
  // kept holds at most one pin, the first at fault, because the pin member is judged.
  for (const std::string_view pin : f.rec.kept) later.push_back({{}, ValueKind::certificatePin, std::string(pin)});
  if (f.rec.utlsOn) later.push_back({{}, ValueKind::utlsFingerprint, std::move(f.rec.fingerprint)});
  if (f.rec.realityOn) {
    later.push_back({{}, ValueKind::realityPublicKey, std::move(f.rec.publicKey)});
    later.push_back({{}, ValueKind::realityShortID, std::move(f.rec.shortID)});
  }
}

constexpr Member utlsMembers[] = {
    {.key = "enabled", .how = How::flag, .flag = &Record::enabled},
    {.key = "fingerprint", .how = How::text, .text = &Record::fingerprint},
};
constexpr Kind utlsKind{.name = "utls", .types = {}, .tagged = false, .members = utlsMembers, .end = endUTLS};

constexpr Member realityMembers[] = {
    {.key = "enabled", .how = How::flag, .flag = &Record::enabled},
    {.key = "public_key", .how = How::text, .text = &Record::publicKey},
    {.key = "short_id", .how = How::text, .text = &Record::shortID},
};
constexpr Kind realityKind{.name = "reality", .types = {}, .tagged = false, .members = realityMembers, .end = endReality};

constexpr Member tlsMembers[] = {
    {.key = "enabled", .how = How::flag, .flag = &Record::enabled},
    {.key = "server_name", .how = How::text},
    {.key = "insecure", .how = How::flag},
    {.key = "certificate_public_key_sha256", .how = How::texts, .keep = true, .judged = ValueKind::certificatePin},
    {.key = "utls", .how = How::object, .kind = &utlsKind},
    {.key = "reality", .how = How::object, .kind = &realityKind},
};
constexpr Kind tlsKind{.name = "tls", .types = {}, .tagged = false, .members = tlsMembers, .end = endTLS};

constexpr std::string_view transportTypes[] = {"ws"};
constexpr Member transportMembers[] = {
    {.key = "type", .how = How::type},
    {.key = "path", .how = How::text},
    {.key = "headers", .how = How::headers},
};
constexpr Kind transportKind{.name = "transport", .types = transportTypes, .tagged = false, .members = transportMembers};

void endObfs(Decoder& d, Frame& f) {
  // The password goes to the outbound whatever the obfs type, and is checked when the outbound
  // ends.
  d.owner().rec.later.push_back({{}, ValueKind::obfsPassword, std::move(f.rec.password)});
}

constexpr std::string_view obfsTypes[] = {"salamander"};
constexpr Member obfsMembers[] = {
    {.key = "type", .how = How::choice, .what = "obfs type", .choices = obfsTypes},
    {.key = "password", .how = How::text, .text = &Record::password},
};
constexpr Kind obfsKind{.name = "obfs", .types = {}, .tagged = false, .members = obfsMembers, .end = endObfs};

// The enum's order matches outboundTypes, so an enum value is both the index of its name and the
// shift of its bit.
enum OutboundType { selector, urltest, direct, vless, hysteria2, anytls };
constexpr std::string_view outboundTypes[] = {"selector", "urltest", "direct", "vless", "hysteria2", "anytls"};

void endOutbound(Decoder& d, Frame& f) {
  const bool lists = f.rec.type == outboundTypes[selector] || f.rec.type == outboundTypes[urltest];
  // A selector or urltest without any listed tag is refused with a fault on its "outbounds" place.
  if (lists && f.rec.refs == 0) d.faultAt(f, 3, npos, DocAt(f.where(), "outbounds") + ": missing tags");
  if (!d.keeping()) return;
  const std::string owner = outboundOwner(f.rec.tag);
  // Only vless has a uuid to check.
  if (f.rec.type == outboundTypes[vless]) checkLater(d, owner, ValueKind::vlessUUID, std::move(f.rec.uuid));
  for (CheckedValue& v : f.rec.later) checkLater(d, owner, v.kind, std::move(v.value));
  d.doc.outboundTags.Add(f.rec.tag);
}

// The server types share the server, port and TLS keys.
constexpr unsigned servers = bit(vless) | bit(hysteria2) | bit(anytls);
constexpr unsigned groups = bit(selector) | bit(urltest);
constexpr Member outboundMembers[] = {
    {.key = "type", .how = How::type},
    {.key = "tag", .how = How::text, .text = &Record::tag},
    {.key = "outbounds", .how = How::refTexts, .types = groups, .tagKind = TagKind::outbound},
    {.key = "default", .how = How::refText, .types = bit(selector), .tagKind = TagKind::outbound},
    {.key = "interrupt_exist_connections", .how = How::flag, .types = groups},
    {.key = "url", .how = How::text, .types = bit(urltest)},
    {.key = "interval", .how = How::duration, .types = bit(urltest)},
    {.key = "tolerance", .how = How::integer, .types = bit(urltest), .lo = 0, .hi = 65535},
    {.key = "server", .how = How::text, .types = servers},
    {.key = "server_port", .how = How::integer, .types = servers, .lo = 0, .hi = 65535},
    {.key = "uuid", .how = How::text, .text = &Record::uuid, .types = bit(vless)},
    {.key = "flow", .how = How::text, .types = bit(vless)},
    {.key = "tls", .how = How::object, .types = servers, .kind = &tlsKind},
    {.key = "transport", .how = How::object, .types = bit(vless), .kind = &transportKind},
    {.key = "server_ports", .how = How::texts, .types = bit(hysteria2), .check = Check::portRange},
    {.key = "hop_interval", .how = How::duration, .types = bit(hysteria2)},
    {.key = "password", .how = How::text, .types = bit(hysteria2) | bit(anytls)},
    {.key = "up_mbps", .how = How::integer, .types = bit(hysteria2), .lo = 0, .hi = std::numeric_limits<std::int32_t>::max()},
    {.key = "down_mbps", .how = How::integer, .types = bit(hysteria2), .lo = 0, .hi = std::numeric_limits<std::int32_t>::max()},
    {.key = "obfs", .how = How::object, .types = bit(hysteria2), .kind = &obfsKind},
};
// Guards the 32 places of Frame::ordinalOf for the largest kind.
static_assert(std::size(outboundMembers) <= 32, "the most keys of a kind");
constexpr Kind outboundKind{
    .name = "outbound", .types = outboundTypes, .tagged = true, .members = outboundMembers, .end = endOutbound};

constexpr std::string_view networks[] = {"tcp", "udp"};
constexpr Member endpointServerMembers[] = {
    {.key = "server", .how = How::text},
    {.key = "server_port", .how = How::integer, .lo = 0, .hi = 65535},
    {.key = "network", .how = How::choice, .what = "network", .choices = networks},
};
constexpr Kind endpointServerKind{.name = "server", .types = {}, .tagged = false, .members = endpointServerMembers};

constexpr Member endpointTLSMembers[] = {
    {.key = "certificate", .how = How::texts},
    {.key = "client_certificate", .how = How::texts},
    {.key = "client_key", .how = How::texts},
};
constexpr Kind endpointTLSKind{.name = "tls", .types = {}, .tagged = false, .members = endpointTLSMembers};

// Endpoint tags are added to the outbound and inbound tags only after the walk, so they come after
// those lists.
void endEndpoint(Decoder& d, Frame& f) { d.endpointTags.Add(f.rec.tag); }

constexpr std::string_view endpointTypes[] = {"openvpn-client"};
constexpr Member endpointMembers[] = {
    {.key = "type", .how = How::type},
    {.key = "tag", .how = How::text, .text = &Record::tag},
    {.key = "servers", .how = How::objects, .kind = &endpointServerKind},
    {.key = "data_ciphers", .how = How::texts},
    {.key = "data_ciphers_fallback", .how = How::text},
    {.key = "auth", .how = How::text},
    {.key = "auth_retry", .how = How::text},
    {.key = "tls", .how = How::object, .kind = &endpointTLSKind},
    {.key = "username", .how = How::text},
    {.key = "password", .how = How::text},
};
constexpr Kind endpointKind{
    .name = "endpoint", .types = endpointTypes, .tagged = true, .members = endpointMembers, .end = endEndpoint};

void endRouteRule(Decoder& d, Frame& f) {
  // A missing action means route, which needs an outbound; any other action may not have one.
  const bool routes = f.rec.action.empty() || f.rec.action == "route";
  const bool hasOutbound = !f.rec.outbound.empty();
  if (routes && !hasOutbound) d.faultAt(f, 3, npos, faultText(f.where(), "missing outbound"));
  if (!routes && hasOutbound) {
    d.faultAt(f, 3, npos, DocAt(f.where(), "outbound") + ": not allowed with action " + base::QuoteBeginning(f.rec.action));
  }
}

constexpr std::string_view actions[] = {"route", "reject", "sniff", "hijack-dns"};
constexpr Member routeRuleMembers[] = {
    {.key = "inbound", .how = How::refTexts, .tagKind = TagKind::inbound},
    {.key = "action", .how = How::choice, .text = &Record::action, .what = "action", .choices = actions},
    {.key = "protocol", .how = How::texts},
    {.key = "ip_is_private", .how = How::flag},
    {.key = "domain_suffix", .how = How::texts},
    {.key = "process_name", .how = How::texts},
    {.key = "ip_cidr", .how = How::texts, .check = Check::prefix},
    {.key = "rule_set", .how = How::refTexts, .tagKind = TagKind::ruleSet},
    {.key = "outbound", .how = How::refText, .text = &Record::outbound, .tagKind = TagKind::outbound},
};
constexpr Kind routeRuleKind{.name = "rule", .types = {}, .tagged = false, .members = routeRuleMembers, .end = endRouteRule};

constexpr Member httpClientMembers[] = {
    {.key = "detour", .how = How::refText, .tagKind = TagKind::outbound},
};
constexpr Kind httpClientKind{.name = "http_client", .types = {}, .tagged = false, .members = httpClientMembers};

enum RuleSetType { remote, local };
constexpr std::string_view ruleSetTypes[] = {"remote", "local"};

void endRuleSet(Decoder& d, Frame& f) {
  const bool isRemote = f.rec.type == ruleSetTypes[remote];
  if (isRemote && f.rec.url.empty()) d.faultAt(f, 3, npos, faultText(f.where(), "missing url"));
  // A remote rule set's file is its initial_path and a local one's is its path; a remote one
  // without initial_path names no file.
  std::string& path = isRemote ? f.rec.initialPath : f.rec.path;
  if (!isRemote && path.empty()) d.faultAt(f, 3, npos, faultText(f.where(), "missing path"));
  if (!d.keeping()) return;
  d.doc.ruleSetTags.Add(f.rec.tag);
  // These are the files creation stats and reads; a rule set without a file still has its tag.
  if (!path.empty()) d.doc.ruleSetFiles.push_back({std::move(f.rec.tag), std::move(path)});
}

constexpr std::string_view formats[] = {"binary", "source"};
constexpr Member ruleSetMembers[] = {
    {.key = "type", .how = How::type},
    {.key = "tag", .how = How::text, .text = &Record::tag},
    {.key = "format", .how = How::choice, .what = "format", .choices = formats},
    {.key = "url", .how = How::text, .text = &Record::url, .types = bit(remote)},
    {.key = "initial_path", .how = How::text, .text = &Record::initialPath, .types = bit(remote)},
    {.key = "http_client", .how = How::object, .types = bit(remote), .kind = &httpClientKind},
    {.key = "update_interval", .how = How::duration, .types = bit(remote)},
    {.key = "path", .how = How::text, .text = &Record::path, .types = bit(local)},
};
constexpr Kind ruleSetKind{
    .name = "rule-set", .types = ruleSetTypes, .tagged = true, .members = ruleSetMembers, .end = endRuleSet};

constexpr Member routeMembers[] = {
    {.key = "rules", .how = How::objects, .kind = &routeRuleKind},
    {.key = "rule_set", .how = How::objects, .kind = &ruleSetKind},
    {.key = "final", .how = How::refText, .tagKind = TagKind::outbound},
    {.key = "auto_detect_interface", .how = How::flag},
    {.key = "default_domain_resolver", .how = How::refText, .tagKind = TagKind::dnsServer},
};
constexpr Kind routeKind{.name = "route", .types = {}, .tagged = false, .members = routeMembers};

void endCacheFile(Decoder& d, Frame& f) {
  // The cache path is kept only when the cache is enabled and a path is given.
  if (f.rec.enabled && !f.rec.path.empty()) d.doc.cachePath = std::move(f.rec.path);
}

constexpr Member cacheFileMembers[] = {
    {.key = "enabled", .how = How::flag, .flag = &Record::enabled},
    {.key = "path", .how = How::text, .text = &Record::path},
};
constexpr Kind cacheFileKind{.name = "cache_file", .types = {}, .tagged = false, .members = cacheFileMembers, .end = endCacheFile};

constexpr Member experimentalMembers[] = {
    {.key = "cache_file", .how = How::object, .kind = &cacheFileKind},
};
constexpr Kind experimentalKind{.name = "experimental", .types = {}, .tagged = false, .members = experimentalMembers};

constexpr Member topMembers[] = {
    {.key = "log", .how = How::object, .kind = &logKind},
    {.key = "dns", .how = How::object, .kind = &dnsKind},
    {.key = "inbounds", .how = How::objects, .kind = &inboundKind},
    {.key = "outbounds", .how = How::objects, .kind = &outboundKind},
    {.key = "endpoints", .how = How::objects, .kind = &endpointKind},
    {.key = "route", .how = How::object, .kind = &routeKind},
    {.key = "experimental", .how = How::object, .kind = &experimentalKind},
};
constexpr Kind topKind{.name = "", .types = {}, .tagged = false, .members = topMembers};

// The kind's name as the tag errors use it.
std::string_view kindName(TagKind k) {
  switch (k) {
    case TagKind::outbound:
      return "outbound";
    case TagKind::inbound:
      return "inbound";
    case TagKind::dnsServer:
      return "DNS server";
    case TagKind::ruleSet:
      return "rule-set";
  }
  return "tag";
}

const TagList& tagsOf(const Document& doc, TagKind k) {
  switch (k) {
    case TagKind::outbound:
      return doc.outboundTags;
    case TagKind::inbound:
      return doc.inboundTags;
    case TagKind::dnsServer:
      return doc.dnsServerTags;
    case TagKind::ruleSet:
      return doc.ruleSetTags;
  }
  // Reached only for a value outside the four kinds.
  return doc.outboundTags;
}

}  // namespace

base::Result<Document> DecodeDocument(std::string_view text) {
  // Places in the kept lists are 32-bit.
  if (text.size() > std::numeric_limits<std::uint32_t>::max()) return base::Error::New("decode config: document too large");
  Decoder d(topKind);
  // A JSON syntax error comes back from Walk before any fault of the document's content is looked
  // at.
  if (auto r = base::json::Walk(text, d); !r) return base::Error::Wrap("decode config: ", r.error());
  if (d.fault()) return base::Error::New("decode config: " + *d.fault());
  // Endpoints count as both outbounds and inbounds, so their tags join both lists.
  d.doc.outboundTags.Append(d.endpointTags);
  d.doc.inboundTags.Append(d.endpointTags);
  return std::move(d.doc);
}

base::Result<void> CheckTags(const Document& doc) {
  // The tags of each kind, looked up once per reference: a document may hold as many references as tags.
  std::unordered_set<std::string_view> seen[4];
  for (const TagKind k : {TagKind::outbound, TagKind::inbound, TagKind::dnsServer, TagKind::ruleSet}) {
    const TagList& tags = tagsOf(doc, k);
    seen[static_cast<int>(k)].reserve(tags.size());
    for (const std::string_view t : tags) {
      // Kinds are checked in the order outbound, inbound, DNS server, rule-set, and the first
      // repeat in that order is told. An endpoint whose tag matches an outbound's is a duplicate
      // outbound tag.
      if (!seen[static_cast<int>(k)].insert(t).second) {
        return base::Error::New("duplicate " + std::string(kindName(k)) + " tag " + base::QuoteBeginning(t));
      }
    }
  }
  // FirstRefused gives the first reference whose tag is not in its kind's set.
  const auto missing = doc.references.FirstRefused(
      [&](TagKind kind, std::string_view tag) { return seen[static_cast<int>(kind)].contains(tag); });
  if (missing) {
    // The message joins the reference's place, the kind's name, the quoted tag and "not found".
    return base::Error::New(missing->where + ": " + std::string(kindName(missing->kind)) + " " +
                            base::QuoteBeginning(missing->tag) + " not found");
  }
  return base::Ok();
}

}  // namespace calvimere::engine
