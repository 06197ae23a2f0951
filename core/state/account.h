// The account as the service reports it (`AccountInfo`) and its state (`AccountStatus`). The record is stored in the
// settings and shown on the screens; its access code and token never go into its JSON form.
//
//   AccountInfo a{.Email = "me@example.com", .Status = std::string(AccountActive)};
//   base::json::Value v = accountToJSON(a);         // "email", "status", "used_bytes", ... in that order
//   if (normalizeStatus("active") == AccountActive) ...
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"

namespace calvimere::core {

// One of the five values below, always stored and shown in capitals.
using AccountStatus = std::string;
inline constexpr std::string_view AccountWaiting = "WAITING";
inline constexpr std::string_view AccountActive = "ACTIVE";
inline constexpr std::string_view AccountDataUsedUp = "DATA_USED_UP";
inline constexpr std::string_view AccountExpired = "EXPIRED";
inline constexpr std::string_view AccountDisabled = "DISABLED";  // also any status the program does not know

// The status a service text names, compared ignoring letter case; anything else is "DISABLED".
AccountStatus normalizeStatus(std::string_view text);

struct AccountInfo {
  std::string Email;            // "email"
  AccountStatus Status;         // "status"
  std::int64_t UsedBytes = 0;   // "used_bytes"
  std::int64_t LimitBytes = 0;  // "limit_bytes": 0 means no limit
  std::int64_t ExpiresAt = 0;   // "expires_at": seconds since 1970 (UTC), 0 means none
  std::int64_t Devices = 0;     // "devices"
  std::int64_t MaxDevices = 0;  // "max_devices"
  std::string Code;             // the normalised access code; never written
  std::string Token;            // the login token; never written

  friend bool operator==(const AccountInfo&, const AccountInfo&) = default;
};

// The seven keys in declared order; Code and Token are left out.
base::json::Value accountToJSON(const AccountInfo& a);
// Reads the written form with the typed rules (an integer only as an int64 literal, a text only as a string); false
// when a field has the wrong kind. Code and Token stay empty.
bool accountFromStored(const base::json::Value& v, AccountInfo& out);

}  // namespace calvimere::core
