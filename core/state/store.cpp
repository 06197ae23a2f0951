#include "core/state/store.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"
#include "base/json.h"
#include "base/oserror.h"
#include "base/path.h"

namespace calvimere::core {

namespace json = base::json;

std::string encodeState(const State& s) {
  auto list = [](const std::optional<std::vector<std::string>>& l) -> json::Value {
    if (!l) return nullptr;
    json::Value a = json::Value::array();
    for (const auto& x : *l) a.push_back(x);
    return a;
  };
  json::Value v = json::Value::object();
  v["selected"] = s.Selected;
  v["accessCode"] = s.AccessCode;
  v["token"] = s.Token;
  if (s.Account) v["account"] = accountToJSON(*s.Account);
  v["allForeign"] = s.AllForeign;
  v["lastMessageId"] = s.LastMessageID;
  v["alwaysVpn"] = list(s.AlwaysVPN);
  v["neverVpn"] = list(s.NeverVPN);
  v["connectOnStart"] = s.ConnectOnStart;
  v["wasConnected"] = s.WasConnected;
  v["notifiedVersion"] = s.NotifiedVersion;
  return json::Write(v, {.indent = true});
}

namespace {

// The settings of one decoded document; empty settings when any field is not as written (all or nothing).
State stateOf(const json::Value& doc) {
  // A top-level null decodes to nothing at all.
  if (doc.is_null()) return {};
  State s;
  json::Fields f(doc);
  f.Text("selected", s.Selected)
      .Text("accessCode", s.AccessCode)
      .Text("token", s.Token)
      .Bool("allForeign", s.AllForeign)
      .Int("lastMessageId", s.LastMessageID)
      .Texts("alwaysVpn", s.AlwaysVPN)
      .Texts("neverVpn", s.NeverVPN)
      .Bool("connectOnStart", s.ConnectOnStart)
      .Bool("wasConnected", s.WasConnected)
      .Int("notifiedVersion", s.NotifiedVersion);
  if (!f.ok()) return {};
  if (const json::Value* acc = f.Get("account")) {
    AccountInfo a;
    if (!acc->is_object() || !accountFromStored(*acc, a)) return {};
    s.Account = std::move(a);
  }
  return s;
}

}  // namespace

State decodeState(std::string_view text) {
  auto doc = json::Parse(text);
  if (!doc) return {};
  return stateOf(*doc);
}

base::Error outOfMemory(const std::string& path) { return base::PathError("read", path, ENOMEM); }

base::Result<std::optional<std::string>> readDataFile(const std::string& path) {
  auto text = base::ReadFile(path);
  if (text) return std::optional<std::string>(std::move(*text));
  // No file there, also when a part of the path is no folder.
  if (base::HasErrno(text.error(), ENOENT) || base::HasErrno(text.error(), ENOTDIR)) {
    return std::optional<std::string>();
  }
  // Something other than a regular file in its place (a folder, a FIFO) is damage: it reads as empty.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return std::optional<std::string>();
  return text.error();
}

base::Result<std::optional<json::Tree>> readDataJSON(const std::string& path) {
  auto text = readDataFile(path);
  if (!text) return text.error();
  if (!*text) return std::optional<json::Tree>();
  auto doc = json::Parse(**text);
  if (doc) return std::optional<json::Tree>(std::move(*doc));
  // Running out of memory says nothing of the bytes: only a parse error is damage.
  if (doc.error().Has(json::outOfMemory)) return outOfMemory(path);
  return std::optional<json::Tree>();
}

base::Result<State> store::read() {
  auto doc = readDataJSON(path_);
  if (!doc) return doc.error();
  State s = *doc ? stateOf(**doc) : State{};
  last_ = s;
  return s;
}

base::Result<State> store::Read() {
  std::lock_guard lock(mu_);
  return read();
}

base::Result<State> store::Recent() {
  auto s = Read();
  if (s) return s;
  std::lock_guard lock(mu_);
  if (last_) return *last_;
  return s;
}

store::Updated store::Update(const std::function<void(State&)>& change) {
  std::lock_guard lock(mu_);
  auto s = read();
  if (!s) return Updated{State{}, s.error()};
  change(*s);
  std::string bytes = encodeState(*s);
  auto written = writeFileAtomic(path_, bytes);
  if (written) last_ = *s;
  return Updated{std::move(*s), std::move(written)};
}

base::Result<void> writeFileAtomic(const std::string& path, std::string_view bytes) {
  // Owner-only: the settings hold the login token and the access code.
  return base::WriteFileAtomic(path, bytes, 0600);
}

}  // namespace calvimere::core
