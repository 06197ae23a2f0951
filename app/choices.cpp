// Program choices, usage, support and links: the per-program routing list, the start-at-login switch, data use,
// location answer times, support messages, the inbox and the links to mail, shop and web pages.
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "app/app.h"
#include "app/links.h"
#include "base/path.h"
#include "base/text.h"
#include "core/service/account_request.h"
#include "core/config/apps.h"

namespace calvimere::app {

namespace json = base::json;

namespace {

// The three choice values that Apps reports and SetApp compares against; "auto" means the name is
// on neither stored list.
constexpr std::string_view choiceAlways = "always";
constexpr std::string_view choiceNever = "never";
constexpr std::string_view choiceAuto = "auto";

// The name a program is stored under: the last element of a path written with either slash, trimmed.
std::string cleanProgramName(std::string_view name) {
  std::string slashed(name);
  // Backslashes become slashes so BaseName finds the last element of a Windows path too, e.g.
  // "C:\Program Files\Foo\Foo.exe" gives "Foo.exe", and "/usr/bin/steam/" gives "steam".
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  return std::string(base::TrimSpace(base::BaseName(slashed)));
}

// Removes every entry equal to `name` ignoring case, so "Foo" and "foo" both go; an absent list
// stays absent.
void dropName(std::optional<std::vector<std::string>>& list, std::string_view name) {
  if (!list) return;
  std::erase_if(*list, [&](const std::string& n) { return base::EqualFold(n, name); });
}

// An absent list is created on the first append, so it becomes a one-element list.
void appendName(std::optional<std::vector<std::string>>& list, std::string name) {
  if (!list) list.emplace();
  list->push_back(std::move(name));
}

}  // namespace

json::Value toJSON(const AppChoice& c) {
  json::Value v = json::Value::object();
  v["name"] = c.name;
  v["choice"] = c.choice;
  v["auto"] = c.autoRule;
  return v;
}

// Absent days are written as null, and the error key appears only when there is an error text.
json::Value toJSON(const UsageView& u) {
  json::Value v = json::Value::object();
  if (u.days) {
    json::Value days = json::Value::array();
    for (const core::UsageDay& d : *u.days) days.push_back(core::toJSON(d));
    v["days"] = std::move(days);
  } else {
    v["days"] = nullptr;
  }
  if (!u.error.empty()) v["error"] = u.error;
  return v;
}

// Builds one entry per lower-case name from the stored lists and the running programs, and fails
// only when the settings cannot be read.
base::Result<std::vector<AppChoice>> App::Apps() {
  auto settings = core_.RecentState();
  if (!settings) return settings.error();
  const core::State& st = *settings;
  const std::vector<std::string> none;
  const std::vector<std::string>& always = st.AlwaysVPN ? *st.AlwaysVPN : none;
  const std::vector<std::string>& never = st.NeverVPN ? *st.NeverVPN : none;

  // Later lists win, so a name on both counts as "never".
  std::map<std::string, std::string_view> stored;
  for (const std::string& n : always) stored[base::ToLower(n)] = choiceAlways;
  for (const std::string& n : never) stored[base::ToLower(n)] = choiceNever;

  struct entry {
    std::string key;
    AppChoice choice;
  };
  std::vector<entry> entries;
  std::set<std::string> seen;
  // The first spelling of a name wins; stored names are added before running ones, so stored
  // "Chrome" and running "chrome" give the single entry "Chrome always".
  auto add = [&](const std::string& name) {
    std::string key = base::ToLower(name);
    if (!seen.insert(key).second) return;
    auto it = stored.find(key);
    const std::string_view choice = it == stored.end() ? choiceAuto : it->second;
    entries.push_back({std::move(key), AppChoice{.name = name, .choice = std::string(choice),
                                                 .autoRule = core::AutoRule(name)}});
  };
  for (const std::string& n : always) add(n);
  for (const std::string& n : never) add(n);

  // When no process list can be had, only the stored names are listed.
  if (const auto running = opts_.desktop.runningPrograms()) {
    const std::string self = opts_.desktop.programBaseName();
    for (const std::string& n : *running) {
      // Hides this program itself, whatever its case; an empty own name hides nothing.
      if (!self.empty() && base::EqualFold(n, self)) continue;
      add(n);
    }
  }

  // Chosen entries come before "auto" ones, then entries are ordered by lower-case name in byte
  // order; e.g. "b", "C", "a_", "A" become "A", "a_", "b", "C", because "a" < "a_" < "b" < "c".
  std::stable_sort(entries.begin(), entries.end(), [](const entry& a, const entry& b) {
    const bool aChosen = a.choice.choice != choiceAuto;
    const bool bChosen = b.choice.choice != choiceAuto;
    if (aChosen != bChosen) return aChosen;
    return a.key < b.key;
  });
  std::vector<AppChoice> out;
  out.reserve(entries.size());
  for (entry& e : entries) out.push_back(std::move(e.choice));
  return out;
}

void App::SetApp(std::string name, std::string choice) {
  const std::string clean = cleanProgramName(name);
  // A name that trims to nothing, or to a lone dot, is neither stored nor re-applied.
  if (clean.empty() || clean == ".") return;
  // A failed write keeps the old lists; the re-apply then carries those, which is still correct.
  (void)core_.UpdateState([&](core::State& st) {
    // Removing from both lists first moves a name between lists without ever leaving it on both;
    // "auto" or any unknown choice just removes it.
    dropName(st.AlwaysVPN, clean);
    dropName(st.NeverVPN, clean);
    if (choice == choiceNever) {
      appendName(st.NeverVPN, clean);
    } else if (choice == choiceAlways) {
      appendName(st.AlwaysVPN, clean);
    }
  });
  // reapply runs in the background and restarts the tunnel only if it is running.
  spawn([this] { reapply(); });
}

base::Result<void> App::SetAutoConnect(bool on) {
  // The start-at-login entry is written first; if that fails, nothing is stored and no view is
  // sent.
  if (auto entry = opts_.desktop.setStartWithComputer(on); !entry) return entry.error();
  auto stored = core_.UpdateState([on](core::State& st) { st.ConnectOnStart = on; });
  // The view is sent even when the store failed, while the entry keeps its new state; the store's
  // error is then returned.
  emit();
  return stored.result;
}

UsageView App::Usage() {
  auto days = core_.Usage(life_);
  // Any failure, a refusal included, shows as null days with the offline text.
  if (!days) return UsageView{.days = std::nullopt, .error = std::string(offlineText)};
  // An empty day list gives the default view, written as null days with no error.
  if (days->empty()) return UsageView{};
  return UsageView{.days = std::move(*days), .error = ""};
}

std::vector<core::LocationPing> App::Pings() {
  // Through the tunnel the times would be the tunnel's, not the locations'.
  if (running()) return {};
  return core_.LocationPings(life_.WithTimeout(opts_.pingsLimit));
}

// The message is trimmed before sending; blanks alone are refused before the service is asked.
base::Result<void> App::SendSupport(std::string message, bool attachReport) {
  const std::string_view text = base::TrimSpace(message);
  if (text.empty()) return base::Error::New("Write a message first");
  std::string report;
  if (attachReport) {
    const bool tunnelRuns = running();
    // The report states whether the tunnel runs, and the engine's log, when non-empty, follows it
    // under its own heading.
    report = core_.DiagnosticReport(life_.WithTimeout(opts_.reportLimit), tunnelRuns, "");
    const std::string log = engine_.Log(8192);
    if (!log.empty()) {
      report += "\nVPN log (warnings and errors only):\n";
      report += log;
    }
  }
  auto sent = core_.Support(life_, text, report);
  if (sent) return base::Ok();
  // A refusal from the service passes its own message on; any other failure becomes
  // errCouldNotReach.
  if (const auto* refusal = sent.error().As<core::AccountError>()) return base::Error::New(refusal->Message);
  return core::errCouldNotReach;
}

std::vector<core::StoredMessage> App::Inbox() { return core_.Inbox(); }

void App::MarkAllRead() {
  core_.MarkAllRead();
  emit();
}

// Opens the page named by `target`; a target that maps to no address opens nothing, and the open
// result is ignored.
void App::Open(std::string target) {
  // No address is built from settings that could not be read: its e-mail would be missing.
  auto stored = core_.RecentState();
  if (!stored) return;
  const core::State& st = *stored;
  const LinkFacts facts{.version = core_.Env().Version,
                        .platform = core_.Env().Platform,
                        .email = st.Account ? st.Account->Email : std::string(),
                        .config = core_.AppConfig()};
  const std::string address = linkAddress(target, facts);
  if (!address.empty()) (void)opts_.desktop.openURL(address);
}

// Opens the shop address built from the remote settings and `email`, or nothing when that address
// is empty.
void App::ShopEmail(std::string email) {
  const std::string address = shopAddress(core_.AppConfig(), email);
  if (!address.empty()) (void)opts_.desktop.openURL(address);
}

}  // namespace calvimere::app
