/*
 * Works on path texts alone, without touching the file system. CleanPath splits on '/' and keeps a
 * stack of elements, and JoinPath and DirName both end in CleanPath, so their results are cleaned
 * the same way.
 */
#include "base/path.h"

#include <vector>

namespace calvimere::base {

std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  // For "abc/../.." the first ".." removes abc (kept 1 to 0), and the second finds nothing to
  // remove and is kept, giving "..".
  std::size_t kept = 0;  // elements that a ".." may remove (leading ".." of a relative path stay)
  std::size_t i = 0;
  while (i < p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    const std::string_view elem = p.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (kept > 0) {
        parts.pop_back();
        --kept;
      } else if (!rooted) {
        parts.push_back(elem);  // "../x" keeps going up
      }
      continue;
    }
    parts.push_back(elem);
    ++kept;
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out.append(parts[k]);
  }
  // "abc/.." leaves no elements and becomes ".".
  if (out.empty()) return ".";
  return out;
}

std::string JoinPath(std::initializer_list<std::string_view> parts) {
  std::string joined;
  bool any = false;
  for (std::string_view part : parts) {
    if (part.empty()) continue;
    if (any) joined += '/';
    joined.append(part);
    any = true;
  }
  // All-empty input returns "" rather than the "." that CleanPath would give.
  if (!any) return "";
  return CleanPath(joined);
}

std::string BaseName(std::string_view p) {
  if (p.empty()) return ".";
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  // "////" trims down to nothing and so names the root.
  if (p.empty()) return "/";
  const auto slash = p.rfind('/');
  if (slash != std::string_view::npos) p.remove_prefix(slash + 1);
  return std::string(p);
}

std::string DirName(std::string_view p) {
  const auto slash = p.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash is kept so "/a" gives "/" rather than ""; a trailing slash counts, so "/a/b/" gives
  // "/a/b".
  return CleanPath(p.substr(0, slash + 1));
}

}  // namespace calvimere::base
