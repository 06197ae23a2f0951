// The user's settings (`State`) kept in "settings.json" of the data folder, and `writeFileAtomic`, the one way in
// which the core writes a file of the data folder. Every call reads the file afresh; the store keeps only the settings
// it last read or wrote whole, for showing when a later read fails.
//
//   store s(base::JoinPath({dataDir, "settings.json"}));
//   auto now = s.Read();                                   // a missing or damaged file reads as empty settings
//   auto shown = s.Recent();                               // else the settings last read or written whole
//   auto [state, written] = s.Update([](State& st) { st.AllForeign = true; });
//   if (!written) report(written.error());                // also a file there that could not be read: unchanged
//
// A file that is absent, not a regular file or not the JSON expected reads as empty, and the next write replaces
// it. Any other failure to read it (no descriptor, an I/O error, no access, no memory) is no empty file: the
// operation that needed it fails with that error and writes nothing, or goes on with the settings this store last
// read or wrote whole. No call answers empty settings for a file that could not be read.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "core/state/account.h"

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

// A file of the data folder for reading: its bytes, none when it is absent or not a regular file, or the failure
// to read it.
base::Result<std::optional<std::string>> readDataFile(const std::string& path);
// The JSON document of a data file: none when the file is absent, not a regular file or not JSON (damage reads as
// empty), else the failure to read or decode it (the decoder running out of memory included).
base::Result<std::optional<base::json::Tree>> readDataJSON(const std::string& path);
// "read PATH: cannot allocate memory", the failure of an operation on that file that ran out of memory.
base::Error outOfMemory(const std::string& path);

// The settings store of one file.
class store {
 public:
  explicit store(std::string path) : path_(std::move(path)) {}

  // The current settings, or the failure to read the file.
  base::Result<State> Read();
  // The current settings; when the file could not be read, the settings this store last read or wrote whole, and
  // the failure only when there are none.
  base::Result<State> Recent();

  struct Updated {
    State state;                // the changed settings, also when writing failed; empty when reading failed
    base::Result<void> result;  // the outcome; the file keeps the old settings on failure
  };
  // One read-change-write of the whole file under the store's lock. `change` must not use the store. When the file
  // could not be read, `change` does not run and nothing is written.
  [[nodiscard]] Updated Update(const std::function<void(State&)>& change);

  const std::string& path() const { return path_; }

 private:
  base::Result<State> read();

  const std::string path_;
  std::mutex mu_;
  std::optional<State> last_;  // guarded by mu_: the settings last read or written whole
};

// Writes `bytes` to `path` whole, owner-only (base::WriteFileAtomic with mode 0600): through a temporary file of its
// own beside it ("<path>.tmp." and six random characters), synced, and a rename. The folder is made with parents
// (0755) when missing. On any failure the temporary file is removed and the first failure returned.
base::Result<void> writeFileAtomic(const std::string& path, std::string_view bytes);

}  // namespace calvimere::core
