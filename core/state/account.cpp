/*
 * Converts the account record to and from its JSON form and maps a service status text onto the
 * known statuses. Writing always emits the same seven keys in a fixed order. Reading fills a fresh
 * record and copies it out only when every field has the expected kind.
 */
#include "core/state/account.h"

#include <array>

#include "base/text.h"

namespace calvimere::core {

AccountStatus normalizeStatus(std::string_view text) {
  // Each constant is checked in turn, and a match returns the constant's own capitalised spelling,
  // so "active" becomes "ACTIVE".
  static constexpr std::array<std::string_view, 5> known = {AccountWaiting, AccountActive, AccountDataUsedUp,
                                                            AccountExpired, AccountDisabled};
  for (std::string_view s : known) {
    if (base::EqualFold(text, s)) return AccountStatus(s);
  }
  return AccountStatus(AccountDisabled);
}

base::json::Value accountToJSON(const AccountInfo& a) {
  base::json::Value v = base::json::Value::object();
  v["email"] = a.Email;
  v["status"] = a.Status;
  v["used_bytes"] = a.UsedBytes;
  v["limit_bytes"] = a.LimitBytes;
  v["expires_at"] = a.ExpiresAt;
  v["devices"] = a.Devices;
  v["max_devices"] = a.MaxDevices;
  return v;
}

bool accountFromStored(const base::json::Value& v, AccountInfo& out) {
  // The fields are filled into a local record, so `out` stays as it was when any field fails.
  AccountInfo a;
  base::json::Fields f(v);
  f.Text("email", a.Email)
      .Text("status", a.Status)
      .Int("used_bytes", a.UsedBytes)
      .Int("limit_bytes", a.LimitBytes)
      .Int("expires_at", a.ExpiresAt)
      .Int("devices", a.Devices)
      .Int("max_devices", a.MaxDevices);
  if (!f.ok()) return false;
  out = std::move(a);
  return true;
}

}  // namespace calvimere::core
