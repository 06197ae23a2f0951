#include <set>
#include <system_error>
#include <thread>

#include "base/path.h"
#include "base/process.h"
#include "base/text.h"
#include "platform/platform.h"

namespace calvimere::platform {

namespace {

// The desktop program's own environment: the options' list when tests set one, else inherited.
std::optional<std::vector<std::string>> ownEnv(const Options& o) { return o.environment; }

}  // namespace

void Notify(std::string title, std::string body, const Options& o) {
  std::optional<std::vector<std::string>> env = ownEnv(o);
  // Without a thread to spare the notification is dropped, like any other failure of it.
  try {
    std::thread([title = std::move(title), body = std::move(body), env = std::move(env)] {
      auto path = base::LookPath("notify-send");
      if (!path) return;
      std::vector<std::string> args = {"notify-send", title, body};
      // A message text starting with '-' would be read as an option: end the options first.
      if (title.starts_with('-') || body.starts_with('-')) args.insert(args.begin() + 1, "--");
      (void)base::Run({.path = *path, .args = std::move(args), .env = env});
    }).detach();
  } catch (const std::system_error&) {
  }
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
      {.path = *path, .args = {"ps", "-A", "-o", "comm="}, .env = ownEnv(o), .collectStderr = false});
  if (!out.result) return std::nullopt;
  std::vector<std::string> names;
  std::set<std::string, std::less<>> seen;
  std::string_view rest = out.output;
  while (true) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = base::TrimSpace(rest.substr(0, end));
    std::string name = line.empty() ? std::string() : base::BaseName(line);
    if (!name.empty() && name != "." && seen.insert(name).second) names.push_back(std::move(name));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return names;
}

}  // namespace calvimere::platform
