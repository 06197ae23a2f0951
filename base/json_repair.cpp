#include "base/json_repair.h"

#include <algorithm>
#include <cstring>

#include "base/encoding.h"
#include "base/json_scan.h"
#include "base/text.h"

namespace calvimere::base::json {

namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";  // U+FFFD
constexpr std::size_t escapeSize = 6;                      // \uXXXX

// Whether `tail`, too short for a whole character, begins one that more bytes complete. The allowed range of every
// continuation byte takes 0x80 or 0xBF, so the tail can be completed when one of the two completes it.
bool completable(std::string_view tail) {
  if (tail.empty() || tail.size() >= 4) return false;
  for (const char fill : {'\x80', '\xBF'}) {
    char bytes[4];
    std::memcpy(bytes, tail.data(), tail.size());
    std::fill(bytes + tail.size(), bytes + 4, fill);
    std::size_t i = 0;
    bool bad = false;
    DecodeRune({bytes, 4}, i, bad);
    if (!bad && i > tail.size()) return true;
  }
  return false;
}

// What stands at a backslash: `size` bytes that are decided, or `more` when the bytes end before it is decided.
struct Escape {
  enum Kind { other, kept, lone, more } kind = other;
  std::size_t size = 0;  // bytes it takes
};

// The value of the escape \uXXXX at s[i], -1 when it is none, -2 when the text ends before that shows.
long escapeAt(std::string_view s, std::size_t i) {
  if (i >= s.size()) return -2;
  if (s[i] != '\\') return -1;
  EscapeReader e;
  for (std::size_t k = i + 1; k < s.size(); ++k) {
    const EscapeReader::Step step = e.Take(s[k]);
    if (step == EscapeReader::Step::broken) return -1;
    if (step == EscapeReader::Step::whole) return e.value();
  }
  return -2;
}

Escape escapeFrom(std::string_view s, std::size_t i, bool atEnd) {
  const long v = escapeAt(s, i);
  if (v == -2) return atEnd ? Escape{Escape::other, s.size() - i} : Escape{Escape::more, 0};
  if (v == -1) {
    // The backslash pairs with the next byte; a byte outside ASCII stays for the UTF-8 rule.
    const bool ascii = static_cast<unsigned char>(s[i + 1]) < 0x80;
    return {Escape::other, ascii ? std::size_t{2} : std::size_t{1}};
  }
  if (!IsHighHalf(v) && !IsLowHalf(v)) return {Escape::kept, escapeSize};
  if (IsHighHalf(v)) {
    const long low = escapeAt(s, i + escapeSize);
    if (low == -2 && !atEnd) return {Escape::more, 0};
    if (IsLowHalf(low)) return {Escape::kept, 2 * escapeSize};
  }
  return {Escape::lone, escapeSize};
}

// Walks `s` under the two rules from its start. With `out`, appends the repaired bytes to it and answers how many
// bytes of `s` are done (all unless `atEnd` is false and a tail waits for more); without, answers at the first byte
// that would be repaired, with `repaired` set.
struct Walked {
  std::size_t used = 0;
  bool repaired = false;
};
Walked walk(std::string_view s, bool atEnd, std::string* out) {
  std::size_t i = 0;
  std::size_t copied = 0;  // s[copied, i) is still to be appended as it stands
  const auto replace = [&](std::size_t size, std::string_view with) {
    out->append(s.data() + copied, i - copied);
    out->append(with);
    i += size;
    copied = i;
  };
  const auto stop = [&](bool repaired) {
    if (out != nullptr) out->append(s.data() + copied, i - copied);
    return Walked{i, repaired};
  };
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80 && c != '\\') {
      ++i;
      continue;
    }
    if (c == '\\') {
      const Escape e = escapeFrom(s, i, atEnd);
      if (e.kind == Escape::more) return stop(false);
      if (e.kind != Escape::lone) {
        i += e.size;
      } else if (out == nullptr) {
        return stop(true);
      } else {
        replace(e.size, "\\ufffd");
      }
      continue;
    }
    std::size_t next = i;
    bool bad = false;
    DecodeRune(s, next, bad);
    if (!bad) {
      i = next;
    } else if (!atEnd && completable(s.substr(i))) {
      return stop(false);
    } else if (out == nullptr) {
      return stop(true);
    } else {
      replace(1, replacement);
    }
  }
  return stop(false);
}

}  // namespace

bool NeedsRepair(std::string_view text) { return walk(text, true, nullptr).repaired; }

std::string Repaired(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  walk(text, true, &out);
  return out;
}

std::size_t OriginalOffset(std::string_view original, std::size_t repairedOffset) {
  std::size_t i = 0;
  std::size_t r = 0;
  bool bad = false;
  while (i < original.size() && r < repairedOffset) {
    const std::size_t start = i;
    DecodeRune(original, i, bad);
    const std::size_t width = bad ? replacement.size() : i - start;
    if (r + width > repairedOffset) return start;  // inside one character
    r += width;
  }
  return i + (repairedOffset - r);
}

void Repair::Feed(std::string_view bytes, std::string& out) {
  if (!held_.empty()) {
    // What was held back, with enough of the new bytes to decide it (an escape pair is 12 bytes), walked on its own;
    // the walk then goes on in `bytes` from where this one stopped.
    const std::size_t take = std::min(bytes.size(), 2 * escapeSize);
    std::string joined = held_ + std::string(bytes.substr(0, take));
    const std::size_t used = walk(joined, false, &out).used;
    if (used < held_.size()) {
      // Only when every new byte is in `joined`: a held byte needs at most 12 to be decided.
      held_ = joined.substr(used);
      return;
    }
    bytes.remove_prefix(used - held_.size());
    held_.clear();
  }
  const std::size_t used = walk(bytes, false, &out).used;
  held_.assign(bytes.substr(used));
}

void Repair::Finish(std::string& out) {
  walk(held_, true, &out);
  held_.clear();
}

}  // namespace calvimere::base::json
