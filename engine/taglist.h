// Compact lists of the tags and tag references that a decoded document keeps: a document of a million short tags or
// references must cost a few bytes for each, not a string and a place text apiece.
//
//   TagList tags;
//   tags.Add("proxy");
//   for (std::string_view t : tags) ...
//   TagReferences refs;
//   refs.Add(TagKind::outbound, "proxy", "route.rules", 3, ".outbound");   // at route.rules[3].outbound
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace calvimere::engine {

enum class TagKind : std::uint8_t { outbound, inbound, dnsServer, ruleSet };

// A tag that the document names, to be found among the tags of its kind.
struct TagReference {
  std::string where;  // e.g. "route.rules[3].outbound"
  TagKind kind;
  std::string tag;
  bool operator==(const TagReference&) const = default;
};

// Texts in one buffer, each after its length.
class TagList {
 public:
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    using pointer = const std::string_view*;
    using reference = std::string_view;

    const_iterator() = default;
    explicit const_iterator(const char* at) : at_(at) {}
    std::string_view operator*() const;
    const_iterator& operator++();
    const_iterator operator++(int) {
      const_iterator old = *this;
      ++*this;
      return old;
    }
    bool operator==(const const_iterator&) const = default;

   private:
    const char* at_ = nullptr;
  };

  void Add(std::string_view tag);
  void Append(const TagList& more);
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  const_iterator begin() const { return const_iterator(bytes_.data()); }
  const_iterator end() const { return const_iterator(bytes_.data() + bytes_.size()); }
  // The tags as strings, for comparisons.
  std::vector<std::string> Texts() const;
  bool operator==(const TagList&) const = default;

 private:
  std::string bytes_;
  std::size_t count_ = 0;
};

// References in document order, each run standing at one place kept once: the place is `head`, then "[index]" when
// the run stands in an element of a list, then `tail`. Heads and tails are paths of the vocabulary, of which there are
// few.
class TagReferences {
 public:
  void Add(TagKind kind, std::string_view tag, std::string_view head, std::optional<std::size_t> index,
           std::string_view tail);
  std::size_t size() const { return count_; }

  // Calls `each(kind, tag)` in order; the first reference for which it answers false, whole, or none.
  template <class F>
  std::optional<TagReference> FirstRefused(F each) const {
    const char* at = bytes_.data();
    for (std::size_t g = 0; g < runs_.size(); ++g) {
      const char* const end = bytes_.data() + runs_[g].end;
      while (at != end) {
        const std::string_view tag = next(at);
        if (!each(runs_[g].kind, tag)) return TagReference{where(runs_[g]), runs_[g].kind, std::string(tag)};
      }
    }
    return std::nullopt;
  }
  // Every reference, for comparisons.
  std::vector<TagReference> All() const;

 private:
  static constexpr std::uint32_t noIndex = UINT32_MAX;
  struct Run {
    std::uint32_t end;    // of its references in bytes_; no document reaches 4 GiB
    std::uint32_t index;  // noIndex: not in a list
    std::uint16_t head;   // in places_
    std::uint16_t tail;
    TagKind kind;
  };
  static std::string_view next(const char*& at);
  std::uint16_t place(std::string_view p);
  std::string where(const Run& r) const;

  std::string bytes_;  // each tag after its length
  std::vector<Run> runs_;
  std::vector<std::string> places_;
  std::size_t count_ = 0;
};

}  // namespace calvimere::engine
