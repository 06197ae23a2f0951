/*
 * Keeps tags as length-prefixed texts in one byte string. appendLength writes each length in
 * groups of seven bits, low group first, with the high bit set on every byte but the last.
 * readText reads one length and its text and moves the cursor past both, so TagList's iterator,
 * Texts and Append rest on that layout alone, and Append can join two buffers whole. TagReferences
 * writes the same layout and groups consecutive references that share kind, index, head and tail
 * into a Run, whose end marks where its tags stop in bytes_. Each distinct head or tail text is
 * stored once in places_.
 */
#include "engine/taglist.h"

namespace calvimere::engine {
namespace {

// Seven bits a byte, the last byte without the high bit.
void appendLength(std::string& out, std::size_t n) {
  // Example: 300 is written as 0xac (0x80 | 44) and then 0x02 (300 >> 7). Any length below 128
  // takes a single byte.
  while (n >= 0x80) {
    out.push_back(static_cast<char>(0x80 | (n & 0x7f)));
    n >>= 7;
  }
  out.push_back(static_cast<char>(n));
}

std::string_view readText(const char*& at) {
  std::size_t n = 0;
  // Stops at the first byte without the high bit, so the cursor must stand at a length that
  // appendLength wrote.
  for (int shift = 0;; shift += 7) {
    const auto b = static_cast<unsigned char>(*at++);
    n |= static_cast<std::size_t>(b & 0x7f) << shift;
    if ((b & 0x80) == 0) break;
  }
  const std::string_view text(at, n);
  at += n;
  return text;
}

}  // namespace

std::string_view TagList::const_iterator::operator*() const {
  // Works on a copy of the cursor, so reading the tag leaves the iterator where it stands.
  const char* at = at_;
  return readText(at);
}

TagList::const_iterator& TagList::const_iterator::operator++() {
  (void)readText(at_);
  return *this;
}

void TagList::Add(std::string_view tag) {
  appendLength(bytes_, tag.size());
  bytes_.append(tag);
  ++count_;
}

void TagList::Append(const TagList& more) {
  bytes_.append(more.bytes_);
  count_ += more.count_;
}

std::vector<std::string> TagList::Texts() const {
  std::vector<std::string> out;
  out.reserve(count_);
  for (std::string_view t : *this) out.emplace_back(t);
  return out;
}

std::string_view TagReferences::next(const char*& at) { return readText(at); }

std::uint16_t TagReferences::place(std::string_view p) {
  for (std::size_t i = 0; i < places_.size(); ++i) {
    if (places_[i] == p) return static_cast<std::uint16_t>(i);
  }
  places_.emplace_back(p);
  return static_cast<std::uint16_t>(places_.size() - 1);
}

void TagReferences::Add(TagKind kind, std::string_view tag, std::string_view head, std::optional<std::size_t> index,
                        std::string_view tail) {
  const std::uint32_t at = index ? static_cast<std::uint32_t>(*index) : noIndex;
  // Only the last run can be extended, so references to the same place that are not consecutive
  // each start a run of their own.
  const bool sameRun = !runs_.empty() && runs_.back().index == at && runs_.back().kind == kind &&
                       places_[runs_.back().head] == head && places_[runs_.back().tail] == tail;
  if (!sameRun) runs_.push_back({0, at, place(head), place(tail), kind});
  appendLength(bytes_, tag.size());
  bytes_.append(tag);
  // Moved after every tag, so the last run's end is the end of bytes_ whenever Add returns.
  runs_.back().end = static_cast<std::uint32_t>(bytes_.size());
  ++count_;
}

std::string TagReferences::where(const Run& r) const {
  std::string w = places_[r.head];
  // With no index, head "dns.final" and an empty tail give just "dns.final".
  if (r.index != noIndex) {
    w += '[';
    w += std::to_string(r.index);
    w += ']';
  }
  return w + places_[r.tail];
}

std::vector<TagReference> TagReferences::All() const {
  std::vector<TagReference> out;
  out.reserve(count_);
  const char* at = bytes_.data();
  for (const Run& r : runs_) {
    // Built once per run and copied into each of the run's references.
    const std::string w = where(r);
    while (at != bytes_.data() + r.end) out.push_back({w, r.kind, std::string(next(at))});
  }
  return out;
}

}  // namespace calvimere::engine
