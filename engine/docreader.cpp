/*
 * Value checks for the strict document reader, and the DocReader and DocObject pair it reads with.
 * A DocObject wraps one JSON value and reports unknown keys as soon as it is made. Its getters
 * then read members and report values of the wrong kind. Every failure goes to the shared
 * DocReader, which keeps only the first. Tag references are recorded in the reader's Document,
 * split around their last index.
 */
#include "engine/docreader.h"

#include <net/if.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "base/ascii.h"
#include "base/encoding.h"
#include "base/netaddr.h"
#include "base/text.h"

namespace calvimere::engine {

bool OneOf(std::string_view v, DocKeys set) { return std::find(set.begin(), set.end(), v) != set.end(); }

// The digit check comes first, so signs, spaces and an empty text give nullopt before ParseInt
// sees them.
std::optional<std::int64_t> DigitsOnly(std::string_view s) {
  if (s.empty() || !std::all_of(s.begin(), s.end(), base::ascii::IsDigit)) return std::nullopt;
  return base::ParseInt(s);
}

// Each piece is digits, an optional fraction with at least one digit, then a unit from the list.
// For example "1h30m" reads "1","h" then "30","m", and "1.5h" passes. "5" fails because its empty
// unit is not in the list, and ".5s" and "1.h" fail. Only "0" may stand without a unit.
bool ValidDuration(std::string_view s) {
  if (s == "0") return true;
  if (s.empty()) return false;
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t start = i;
    while (i < s.size() && base::ascii::IsDigit(s[i])) ++i;
    if (i == start) return false;
    if (i < s.size() && s[i] == '.') {
      const std::size_t frac = ++i;
      while (i < s.size() && base::ascii::IsDigit(s[i])) ++i;
      if (i == frac) return false;
    }
    const std::size_t unit = i;
    while (i < s.size() && !base::ascii::IsDigit(s[i]) && s[i] != '.') ++i;
    if (!OneOf(s.substr(unit, i - unit), {"ns", "us", "ms", "s", "m", "h", "d"})) return false;
  }
  return true;
}

bool ValidPrefix(std::string_view s) { return base::parsePrefix(s).has_value(); }

bool ValidInterfaceName(std::string_view s) {
  // IFNAMSIZ counts the closing NUL, so the longest name is one byte shorter; "." and ".." are
  // refused as names.
  if (s.empty() || s.size() >= IFNAMSIZ || s == "." || s == "..") return false;
  return std::none_of(s.begin(), s.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    // Bytes '\t' through '\r' are the ASCII whitespace controls; 0xa0 is refused along with them.
    return c == '/' || c == ':' || c == ' ' || (b >= '\t' && b <= '\r') || b == 0 || b == 0xa0;
  });
}

// An empty place gives the bare key, so top-level keys read "log" rather than ".log"; otherwise
// "log" and "level" give "log.level".
std::string DocAt(const std::string& where, std::string_view key) {
  if (where.empty()) return std::string(key);
  return where + "." + std::string(key);
}

std::string DocAt(const std::string& where, std::size_t i) { return where + "[" + std::to_string(i) + "]"; }

// Only the first failure is kept; later calls do nothing, so callers may go on reading after a
// failure.
void DocReader::Fail(const std::string& where, const std::string& what) {
  if (!error_) error_ = where.empty() ? what : where + ": " + what;
}

void DocReader::Ref(std::string where, TagKind kind, std::string tag) {
  // "route.rules[3].outbound" is kept as its parts around the last index.
  const std::size_t open = where.rfind('[');
  const std::size_t close = open == std::string::npos ? open : where.find(']', open);
  if (close == std::string::npos) {
    doc.references.Add(kind, tag, where, std::nullopt, "");
    return;
  }
  const auto index = DigitsOnly(std::string_view(where).substr(open + 1, close - open - 1));
  doc.references.Add(kind, tag, std::string_view(where).substr(0, open), static_cast<std::size_t>(index.value_or(0)),
                     std::string_view(where).substr(close + 1));
}

std::string DocType(DocReader& r, const base::json::Value& v, const std::string& where) {
  if (!v.is_object()) {
    r.Fail(where, "want an object");
    return {};
  }
  const auto it = v.find("type");
  if (it != v.end() && !it->is_null() && !it->is_string()) {
    r.Fail(DocAt(where, "type"), "want a string");
    return {};
  }
  // A null type counts as absent, so it is reported as "missing type" like an empty one.
  std::string type = it == v.end() || it->is_null() ? std::string() : it->get<std::string>();
  if (type.empty()) r.Fail(where, "missing type");
  return type;
}

DocObject::DocObject(DocReader& r, const base::json::Value& v, std::string where, DocKeys keys)
    : r_(r), where_(std::move(where)) {
  // A value that is not an object leaves v_ null, so every getter afterwards gives an empty value
  // without a second failure.
  if (!v.is_object()) {
    r_.Fail(where_, "want an object");
    return;
  }
  v_ = &v;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (!OneOf(it.key(), keys)) r_.Fail(where_, "unknown field " + base::QuoteBeginning(it.key()));
  }
}

const base::json::Value* DocObject::Get(std::string_view key) const {
  if (v_ == nullptr) return nullptr;
  const auto it = v_->find(std::string(key));
  // A null member counts as absent.
  if (it == v_->end() || it->is_null()) return nullptr;
  return &*it;
}

std::string DocObject::Text(std::string_view key) {
  const base::json::Value* x = Get(key);
  if (x == nullptr) return {};
  if (!x->is_string()) {
    r_.Fail(At(key), "want a string");
    return {};
  }
  return x->get<std::string>();
}

std::string DocObject::Choice(std::string_view key, std::string_view what, DocKeys allowed) {
  std::string s = Text(key);
  // An empty text is not checked against the choices, so it stands for "not set".
  if (!s.empty() && !OneOf(s, allowed)) r_.Fail(At(key), "unknown " + std::string(what) + " " + base::QuoteBeginning(s));
  return s;
}

bool DocObject::Flag(std::string_view key) {
  const base::json::Value* x = Get(key);
  if (x == nullptr) return false;
  if (!x->is_boolean()) {
    r_.Fail(At(key), "want true or false");
    return false;
  }
  return x->get<bool>();
}

std::int64_t DocObject::Int(std::string_view key, std::int64_t lo, std::int64_t hi) {
  const base::json::Value* x = Get(key);
  if (x == nullptr) return 0;
  // A value above the int64 maximum is refused as not an integer rather than wrapped; a value out
  // of range gives 0 as well as the failure.
  if (!x->is_number_integer() ||
      (x->is_number_unsigned() && x->get<std::uint64_t>() > std::uint64_t{std::numeric_limits<std::int64_t>::max()})) {
    r_.Fail(At(key), "want an integer");
    return 0;
  }
  const auto n = x->get<std::int64_t>();
  if (n < lo || n > hi) {
    r_.Fail(At(key), "out of range: " + std::to_string(n));
    return 0;
  }
  return n;
}

void DocObject::Duration(std::string_view key) {
  const base::json::Value* x = Get(key);
  // Text already reports a value that is not a string, so only a string is checked as a duration.
  const std::string s = Text(key);
  if (x != nullptr && x->is_string() && !ValidDuration(s)) r_.Fail(At(key), "invalid duration " + base::QuoteBeginning(s));
}

std::vector<std::string> DocObject::Texts(std::string_view key) {
  const base::json::Value* x = Get(key);
  if (x == nullptr) return {};
  // A single string is read as a list of one.
  if (x->is_string()) return {x->get<std::string>()};
  if (!x->is_array()) {
    r_.Fail(At(key), "want a string or a list of strings");
    return {};
  }
  std::vector<std::string> out;
  for (std::size_t i = 0; i < x->size(); ++i) {
    // A non-string element is reported and skipped, and the rest are still returned.
    if (!(*x)[i].is_string()) {
      r_.Fail(DocAt(At(key), i), "want a string");
      continue;
    }
    out.push_back((*x)[i].get<std::string>());
  }
  return out;
}

std::string DocObject::Tag() {
  std::string t = Text("tag");
  // The missing tag is reported only for a real object; a non-object has already failed in the
  // constructor.
  if (t.empty() && v_ != nullptr) r_.Fail(where_, "missing tag");
  return t;
}

void DocObject::RefText(std::string_view key, TagKind kind) {
  std::string t = Text(key);
  if (!t.empty()) r_.Ref(At(key), kind, std::move(t));
}

void DocObject::RefTexts(std::string_view key, TagKind kind) {
  // Unlike RefText, every element is a reference, including an empty one, so it will be looked up
  // as a tag.
  for (std::string& t : Texts(key)) r_.Ref(At(key), kind, std::move(t));
}

}  // namespace calvimere::engine
