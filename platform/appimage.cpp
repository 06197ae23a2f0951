/*
 * Builds the environment for programs started from inside an AppImage that must run outside it,
 * working on the options' environment list. hostEnv makes two passes over that list. The first
 * gathers each "CALVIMERE_HOST_" value under the name after the prefix. The second copies every
 * other entry in order: it restores the entry's saved value, drops it, or cuts the image folder
 * out of its ':' list with withoutImage. AppImage decides whether the process counts as running
 * from an image at all.
 */
#include <map>

#include "platform/internal.h"
#include "platform/platform.h"

namespace calvimere::platform {

namespace {

constexpr std::string_view hostPrefix = "CALVIMERE_HOST_";
constexpr std::string_view unsetValue = "__unset__";

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// A ':' list without the empty pieces and those inside the image; empty when nothing is left.
std::string withoutImage(std::string_view value, std::string_view appDir) {
  std::string out;
  bool first = true;
  // A piece is the text up to the next ':'; the last piece has none, so find gives npos and substr
  // takes the rest. Example: "/tmp/.mount_x/usr/bin::/usr/bin" with appDir "/tmp/.mount_x" drops
  // the first piece and the empty one, and returns "/usr/bin".
  while (true) {
    const std::size_t end = value.find(':');
    const std::string_view piece = value.substr(0, end);
    if (!piece.empty() && !startsWith(piece, appDir)) {
      if (!first) out += ':';
      out += piece;
      first = false;
    }
    if (end == std::string_view::npos) break;
    value.remove_prefix(end + 1);
  }
  return out;
}

}  // namespace

std::string AppImage(const Options& o) {
  // An empty or missing APPDIR gives "", and a missing APPIMAGE also gives "" through value_or.
  if (Getenv("APPDIR", o).value_or("").empty()) return "";
  return Getenv("APPIMAGE", o).value_or("");
}

std::optional<std::vector<std::string>> hostEnv(const Options& o) {
  const std::string appDir = Getenv("APPDIR", o).value_or("");
  if (AppImage(o).empty() || appDir.empty()) return std::nullopt;
  const std::vector<std::string> env = environmentOf(o);

  // std::less<> lets find take the string_view name without building a string; plain assignment
  // makes the later of two saved values for one name win.
  std::map<std::string, std::string, std::less<>> saved;
  for (const std::string& entry : env) {
    const std::size_t eq = entry.find('=');
    if (eq == std::string::npos || !startsWith(entry, hostPrefix)) continue;
    saved[entry.substr(hostPrefix.size(), eq - hostPrefix.size())] = entry.substr(eq + 1);
  }

  std::vector<std::string> out;
  for (const std::string& entry : env) {
    const std::size_t eq = entry.find('=');
    const std::string_view name = std::string_view(entry).substr(0, eq);
    const std::string_view value = eq == std::string::npos ? std::string_view() : std::string_view(entry).substr(eq + 1);
    // The saved "CALVIMERE_HOST_" entries themselves and the four variables the image run sets are
    // never passed on.
    if (startsWith(name, hostPrefix) || name == "APPDIR" || name == "APPIMAGE" || name == "ARGV0" || name == "OWD") {
      continue;
    }
    // Only names present in the list are looked up, so a saved value for an absent variable adds
    // nothing.
    if (auto it = saved.find(name); it != saved.end()) {
      if (it->second != unsetValue) out.push_back(std::string(name) + "=" + it->second);
      continue;
    }
    // Any mention of the image folder leads here, but withoutImage drops only pieces that begin
    // with it, so "--opt=/tmp/.mount_x/a" comes back unchanged; a list left empty drops the
    // variable.
    if (value.find(appDir) != std::string_view::npos) {
      std::string kept = withoutImage(value, appDir);
      if (!kept.empty()) out.push_back(std::string(name) + "=" + kept);
      continue;
    }
    out.push_back(std::string(name) + "=" + std::string(value));
  }
  return out;
}

}  // namespace calvimere::platform
