// The user's settings (`State`) kept in "settings.json" of the data folder, and `writeFileAtomic`, the one way in
// which the core writes a file of the data folder. The store keeps no copy in memory: every call reads the file.
//
//   store s(base::JoinPath({dataDir, "settings.json"}));
//   State now = s.Load();                                  // a missing or damaged file reads as empty settings
//   auto [state, written] = s.Update([](State& st) { st.AllForeign = true; });
//   if (!written) report(written.error());
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/account.h"

namespace calvimere::core {

// The stored settings, fields in the order of their JSON keys.
struct State {
  std::string Selected;                               // "selected": location ID, empty = automatic
  std::string AccessCode;                             // "accessCode"
  std::string Token;                                  // "token": empty = logged out
  std::optional<AccountInfo> Account;                 // "account": left out when absent
  bool AllForeign = false;                            // "allForeign"
  std::int64_t LastMessageID = 0;                     // "lastMessageId"
  std::optional<std::vector<std::string>> AlwaysVPN;  // "alwaysVpn": null when absent
  std::optional<std::vector<std::string>> NeverVPN;   // "neverVpn": null when absent
  bool ConnectOnStart = false;                        // "connectOnStart"
  bool WasConnected = false;                          // "wasConnected"
  std::int64_t NotifiedVersion = 0;                   // "notifiedVersion"

  friend bool operator==(const State&, const State&) = default;
};

// The text of "settings.json": indented by two blanks, keys in declared order, no final line break.
std::string encodeState(const State& s);
// The settings in `text`, or empty settings when anything in it is not as written by encodeState (all or nothing).
State decodeState(std::string_view text);

// The settings store of one file.
class store {
 public:
  explicit store(std::string path) : path_(std::move(path)) {}

  // The current settings; never fails.
  State Load();

  struct Updated {
    State state;                // the changed settings, also when writing failed
    base::Result<void> result;  // the write's outcome; the file keeps the old settings on failure
  };
  // One read-change-write of the whole file under the store's lock. `change` must not use the store.
  [[nodiscard]] Updated Update(const std::function<void(State&)>& change);

  const std::string& path() const { return path_; }

 private:
  State read() const;

  const std::string path_;
  std::mutex mu_;
};

// Writes `bytes` to `path` through "<path>.tmp" (mode 0600, synced) and a rename. The folder is made with parents
// (0755) when missing. On a failed write, sync or close the temporary file is removed and the first failure returned.
base::Result<void> writeFileAtomic(const std::string& path, std::string_view bytes);

}  // namespace calvimere::core
