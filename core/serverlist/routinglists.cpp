/*
 * Holds the plain rules for cleaning routing lists and the host check for account server
 * addresses. cleanDomainsPlain trims, bares, lower-cases and checks each name, keeping only its
 * first appearance. cleanCIDRsPlain reads each entry as a prefix or an address and writes it back
 * masked and canonical, keeping duplicates. The optional overloads pass an absent list through as
 * absent and otherwise hand views of the strings to the span overloads.
 */
#include "core/serverlist/routinglists.h"

#include <memory_resource>
#include <unordered_set>

#include "base/ascii.h"
#include "base/netaddr.h"
#include "base/text.h"
#include "core/serverlist/routinglists_plain.h"

namespace calvimere::core {

namespace {

constexpr bool isLower(char c) { return c >= 'a' && c <= 'z'; }

// A label before a dot: [a-z0-9_]([a-z0-9_-]*[a-z0-9_])?
bool innerLabel(std::string_view l) {
  if (l.empty() || l.front() == '-' || l.back() == '-') return false;
  for (const char c : l) {
    if (!isLower(c) && !base::ascii::IsDigit(c) && c != '_' && c != '-') return false;
  }
  return true;
}

// The last label: [a-z0-9-]{2,}
bool lastLabel(std::string_view l) {
  if (l.size() < 2) return false;
  for (const char c : l) {
    if (!isLower(c) && !base::ascii::IsDigit(c) && c != '-') return false;
  }
  return true;
}

bool domainName(std::string_view s) {
  const std::size_t lastDot = s.rfind('.');
  if (lastDot == std::string_view::npos || !lastLabel(s.substr(lastDot + 1))) return false;
  // Each label before the last dot ends at a dot, so find cannot return npos here; for "a.b.cc" it
  // checks "a" (0 to 1) and "b" (2 to 3), then start becomes 4, past lastDot at 3, and the loop
  // ends.
  for (std::size_t start = 0; start <= lastDot;) {
    const std::size_t dot = s.find('.', start);
    if (!innerLabel(s.substr(start, dot - start))) return false;
    start = dot + 1;
  }
  return true;
}

// One leading "*" and then one leading "." removed.
std::string_view bare(std::string_view s) {
  if (!s.empty() && s.front() == '*') s.remove_prefix(1);
  if (!s.empty() && s.front() == '.') s.remove_prefix(1);
  return s;
}

// ^\d{1,3}(\.\d{1,3}){3}$
bool dottedQuad(std::string_view s) {
  int groups = 0;
  std::size_t i = 0;
  for (;;) {
    std::size_t digits = 0;
    while (i < s.size() && base::ascii::IsDigit(s[i]) && digits < 4) {
      ++i;
      ++digits;
    }
    if (digits == 0 || digits > 3) return false;
    // The fourth group must end the text, so "1.2.3.4.5" fails here.
    if (++groups == 4) return i == s.size();
    if (i >= s.size() || s[i] != '.') return false;
    ++i;
  }
}

std::vector<std::string_view> viewsOf(const std::vector<std::string>& in) { return {in.begin(), in.end()}; }

}  // namespace

std::vector<std::string> cleanDomainsPlain(std::span<const std::string_view> in) {
  std::vector<std::string> out;
  // Reserved in full, so that the kept names never move and the set's views into them stay true.
  out.reserve(in.size());
  std::unordered_set<std::string_view> kept;
  kept.reserve(in.size());
  std::string lowered;
  for (const std::string_view entry : in) {
    // Lower-casing neither makes nor takes away a "*" or a ".", so the name can be bared first.
    lowered.clear();
    base::AppendLower(lowered, bare(base::TrimSpace(entry)));
    if (!domainName(lowered)) continue;
    // The set refused a name already kept, so the copy just added has no view in the set and can
    // be dropped.
    if (!kept.insert(out.emplace_back(lowered)).second) out.pop_back();
  }
  return out;
}

std::optional<std::vector<std::string>> cleanDomains(const std::optional<std::vector<std::string>>& in) {
  if (!in) return std::nullopt;
  return cleanDomains(viewsOf(*in));
}

std::vector<std::string> cleanCIDRsPlain(std::span<const std::string_view> in) {
  std::vector<std::string> out;
  out.reserve(in.size());
  for (const std::string_view entry : in) {
    const std::string_view t = base::TrimSpace(entry);
    std::optional<base::IPPrefix> p = base::parsePrefix(t);
    if (p) {
      p = base::maskPrefix(*p);
    } else if (auto a = base::parseIP(t)) {
      const int bits = a->bits();
      p = base::IPPrefix{std::move(*a), bits};
    } else {
      continue;
    }
    std::string& text = out.emplace_back(base::formatIP(p->addr));
    text += '/';
    text += std::to_string(p->length);
  }
  return out;
}

std::optional<std::vector<std::string>> cleanCIDRs(const std::optional<std::vector<std::string>>& in) {
  if (!in) return std::nullopt;
  return cleanCIDRs(viewsOf(*in));
}

bool hostIsIP(std::string_view address) {
  std::string_view h = address;
  if (h.substr(0, 8) == "https://") h.remove_prefix(8);
  // The host ends at the first "/", so a path can add no colon or dot to it.
  h = h.substr(0, h.find('/'));
  // A bracketed host keeps what lies inside the brackets, colons included, so it counts as an
  // address by its colons.
  if (!h.empty() && h.front() == '[') {
    h.remove_prefix(1);
    h = h.substr(0, h.find(']'));
  } else if (const std::size_t colon = h.rfind(':'); colon != std::string_view::npos) {
    h = h.substr(0, colon);
  }
  return h.find(':') != std::string_view::npos || dottedQuad(h);
}

}  // namespace calvimere::core
