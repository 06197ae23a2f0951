#include <algorithm>
#include <set>

#include "base/files.h"
#include "base/path.h"
#include "base/process.h"
#include "base/tasks.h"
#include "base/text.h"
#include "platform/platform.h"

namespace calvimere::platform {

namespace {

// The desktop program's own environment: the options' list when tests set one, else inherited.
std::optional<std::vector<std::string>> ownEnv(const Options& o) { return o.environment; }

// The kernel keeps a process's command name in 16 bytes with the final NUL: a longer name is cut to 15, so a command
// name of 15 bytes may be cut and one of any other length is whole.
constexpr std::size_t commLength = 15;

// The file name of the process's executable, as the engine's program rules see it. Another user's executable cannot
// be read: then the command name when it is whole, or else the command line's first word when it names the program
// whose name was cut; empty when no whole name is known.
std::string programName(const Options& o, std::string_view pid, std::string_view comm) {
  const std::string dir = o.procDir + "/" + std::string(pid);
  if (auto exe = base::ExecutableOf(dir + "/exe")) return base::BaseName(*exe);
  if (comm.size() != commLength) return base::BaseName(comm);
  auto cmdline = base::ReadFile(dir + "/cmdline");
  if (!cmdline) return {};
  // Arguments end at NUL bytes; a program that rewrote its command line may have joined them with blanks.
  const std::string_view line = *cmdline;
  const std::size_t end = std::min(line.find_first_of(std::string_view("\0 ", 2)), line.size());
  std::string first = base::BaseName(line.substr(0, end));
  return first.starts_with(comm) ? first : std::string();
}

}  // namespace

void Notify(std::string title, std::string body, const Options& o) {
  std::optional<std::vector<std::string>> env = ownEnv(o);
  // Without a thread to spare the notification is dropped, like any other failure of it.
  (void)base::StartDetached([title = std::move(title), body = std::move(body), env = std::move(env)] {
    auto path = base::LookPath("notify-send");
    if (!path) return;
    std::vector<std::string> args = {"notify-send", title, body};
    // A message text starting with '-' would be read as an option: end the options first.
    if (title.starts_with('-') || body.starts_with('-')) args.insert(args.begin() + 1, "--");
    (void)base::Run({.path = *path, .args = std::move(args), .env = env});
  });
}

base::Result<void> OpenURL(const std::string& address, const Options& o) {
  auto path = base::LookPath("xdg-open");
  if (!path) return path.error();
  std::optional<std::vector<std::string>> env = hostEnv(o);
  if (!env) env = ownEnv(o);
  auto pid = base::Start({.path = *path, .args = {"xdg-open", address}, .env = std::move(env)});
  if (!pid) return pid.error();
  base::DetachReaper(*pid);
  return base::Ok();
}

std::optional<std::vector<std::string>> RunningPrograms(const Options& o) {
  auto path = base::LookPath("ps");
  if (!path) return std::nullopt;
  // Only standard output lists programs: a warning on standard error must not turn into names.
  base::Collected out = base::RunCollected(
      {.path = *path, .args = {"ps", "-A", "-o", "pid=,ppid=,comm="}, .env = ownEnv(o), .collectStderr = false});
  if (!out.result) return std::nullopt;
  struct process {
    std::string_view pid, ppid, comm;
  };
  std::vector<process> all;
  std::string_view rest = out.output;
  auto field = [](std::string_view& line) {
    line = base::TrimSpace(line);
    const std::size_t end = std::min(line.find_first_of(" \t"), line.size());
    std::string_view f = line.substr(0, end);
    line.remove_prefix(end);
    return f;
  };
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    process p;
    p.pid = field(line);
    p.ppid = field(line);
    p.comm = base::TrimSpace(line);
    all.push_back(p);
  }
  // Kernel threads are no programs a user could route: kthreadd (a child of no process) and its children.
  std::set<std::string_view, std::less<>> kernel;
  for (const process& p : all) {
    if (p.ppid == "0" && p.comm == "kthreadd") kernel.insert(p.pid);
  }
  std::vector<std::string> names;
  std::set<std::string, std::less<>> seen;
  for (const process& p : all) {
    if (kernel.contains(p.pid) || kernel.contains(p.ppid)) continue;
    std::string name = programName(o, p.pid, p.comm);
    if (!name.empty() && name != "." && seen.insert(name).second) names.push_back(std::move(name));
  }
  return names;
}

}  // namespace calvimere::platform
