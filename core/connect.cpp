#include "core/connect.h"

#include "base/path.h"
#include "core/datafiles.h"
#include "core/store.h"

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

base::Result<std::string> prepareRuleSetDir(std::string_view dataDir, std::string_view version,
                                            std::span<const EmbeddedFile> files) {
  const std::string dir = base::JoinPath({dataDir, "rulesets"});
  if (auto r = makeDirs(dir); !r) return r.error();
  const std::string marker = base::JoinPath({dir, ".version"});
  if (auto stored = readWholeFile(marker); stored && *stored == version) return dir;
  for (const EmbeddedFile& f : files) {
    if (auto r = writeFileAtomic(base::JoinPath({dir, f.path}), f.data); !r) return r.error();
  }
  if (auto r = writeFileAtomic(marker, version); !r) return r.error();
  return dir;
}

}  // namespace calvimere::core
