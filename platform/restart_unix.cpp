#include <unistd.h>

#include "base/process.h"
#include "platform/update.h"

namespace calvimere::platform {

base::Result<void> startWhenGone(const std::string& path, const std::vector<std::string>& args, const Options& o) {
  const pid_t waitFor = o.waitForPid != 0 ? o.waitForPid : ::getpid();
  std::vector<std::string> argv = {"/bin/sh", "-c", std::string(restartScript), "sh", std::to_string(waitFor), path};
  argv.insert(argv.end(), args.begin(), args.end());
  std::optional<std::vector<std::string>> env = hostEnv(o);
  if (!env) env = o.environment;
  auto pid = base::Start({.path = "/bin/sh", .args = std::move(argv), .env = std::move(env)});
  if (!pid) return pid.error();
  // The loop outlives us; until then a task of its own reaps it so that no zombie is left.
  base::DetachReaper(*pid);
  return base::Ok();
}

}  // namespace calvimere::platform
