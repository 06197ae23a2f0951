// The child processes of a process, as /proc lists them at the moment of asking. Header-only, for tests and benches.
//
//   for (pid_t p : testing::ChildrenOf(::getpid())) ::kill(p, SIGKILL);
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "base/encoding.h"
#include "base/files.h"

namespace calvimere::testing {

inline std::vector<pid_t> ChildrenOf(pid_t parent) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process that ends meanwhile fails the read (ESRCH); it is no child any more.
    const auto stat = base::ReadFile(e.path() / "stat");
    if (!stat) continue;
    // "PID (COMM) STATE PPID ...": the name may hold blanks and brackets, so the fields after it are counted from
    // its last ')'.
    const std::size_t close = stat->rfind(')');
    if (close == std::string::npos || close + 4 > stat->size()) continue;
    const std::size_t ppidAt = close + 4;
    const std::size_t ppidEnd = stat->find(' ', ppidAt);
    const auto ppid = base::ParseInt(std::string_view(*stat).substr(ppidAt, ppidEnd - ppidAt));
    if (ppid && *ppid == parent) out.push_back(static_cast<pid_t>(*base::ParseInt(name)));
  }
  return out;
}

}  // namespace calvimere::testing
