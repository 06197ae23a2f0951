#include "core/connect.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>

#include "base/path.h"
#include "core/config/apps.h"
#include "core/config/config.h"
#include "core/core.h"
#include "base/files.h"
#include "base/oserror.h"
#include "core/state/store.h"
#include "rulesets/rulesets.h"

namespace calvimere::core {

std::vector<ServerEntry> ServersFor(const std::vector<OwnServer>& locations, std::string_view selected) {
  if (selected.starts_with("own:")) {
    for (const OwnServer& l : locations) {
      if (l.ID == selected) return l.Entries;
    }
  }
  std::vector<ServerEntry> all;
  for (const OwnServer& l : locations) all.insert(all.end(), l.Entries.begin(), l.Entries.end());
  return all;
}

namespace {

// Whether `path` is a regular file of its own (not a link to one) holding exactly `want`.
bool isCopyOf(const std::string& path, std::string_view want) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct closer {
    int fd;
    ~closer() { ::close(fd); }
  } guard{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) != want.size()) {
    return false;
  }
  char buf[16384];
  std::size_t at = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return at == want.size();
    const auto got = static_cast<std::size_t>(n);
    if (got > want.size() - at || std::string_view(buf, got) != want.substr(at, got)) return false;
    at += got;
  }
}

}  // namespace

base::Result<std::string> prepareRuleSetDir(std::string_view dataDir, std::string_view version,
                                            std::span<const EmbeddedFile> files) {
  const std::string dir = base::JoinPath({dataDir, "rulesets"});
  if (auto r = base::MakeDirs(dir); !r) return r.error();
  const std::string marker = base::JoinPath({dir, ".version"});
  // A copy deleted, cut, changed or replaced by something else since would make the engine refuse every document.
  const bool copiesWhole = std::all_of(files.begin(), files.end(), [&](const EmbeddedFile& f) {
    return isCopyOf(base::JoinPath({dir, f.path}), f.data);
  });
  // A marker that could not be read (not absent) fails the call: it may be whole, and a guess is not taken.
  auto stored = readDataFile(marker);
  if (!stored) return stored.error();
  if (copiesWhole && *stored && **stored == version) return dir;
  for (const EmbeddedFile& f : files) {
    const std::string copy = base::JoinPath({dir, f.path});
    // A folder in a copy's place cannot be replaced by a file: named as it is, with no temporary file left.
    struct stat st {};
    if (::lstat(copy.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return base::PathError("copy", copy, EISDIR);
    if (auto r = writeFileAtomic(copy, f.data); !r) return r.error();
  }
  if (auto r = writeFileAtomic(marker, version); !r) return r.error();
  return dir;
}

base::Result<std::string> Core::RuleSetDir() {
  return prepareRuleSetDir(env_.DataDir, env_.Version, rulesets::Files());
}

base::Result<std::string> Core::Config(std::string_view interfaceName) {
  // Settings that could not be read build no tunnel: empty ones would route everything by the defaults.
  auto stored = State();
  if (!stored) return stored.error();
  const core::State& s = *stored;
  std::vector<ServerEntry> picked = ServersFor(ForCode(*list_->Servers(), s.AccessCode), s.Selected);
  if (picked.empty()) return base::Error::New("No servers are online right now");
  auto dir = RuleSetDir();
  if (!dir) return dir.error();
  const std::shared_ptr<const ServerListData> current = list_->Current();
  ConfigInput in{.Servers = std::move(picked),
                 .Mode = std::string(s.AllForeign ? ModeBypassChina : ModeBlockedOnly),
                 .RuleSetDir = *dir,
                 .CachePath = base::JoinPath({env_.DataDir, "cache.db"}),
                 .AlwaysVPN = s.AlwaysVPN.value_or(std::vector<std::string>{}),
                 .NeverVPN = s.NeverVPN.value_or(std::vector<std::string>{}),
                 .ChinaApps = ChinaApps(),
                 .GameApps = GameApps(),
                 .InterfaceName = std::string(interfaceName),
                 .LogLevel = "",
                 .Routing = current->Routing,
                 .Config = current->Config};
  return BuildConfig(in);
}

}  // namespace calvimere::core
