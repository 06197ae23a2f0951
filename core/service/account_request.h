// What account requests give back: the service's refusal (`AccountError`), the one error for "no answer"
// (`errCouldNotReach`), the account record read from an answer, and the login and sign-up body.
//
//   auto r = account.request(ctx, "POST", "/api/login", "", credentials(email, password, device, false));
//   if (!r && r.error().Is(errCouldNotReach)) showOffline(r.error().text());
//   if (const AccountError* a = r ? nullptr : r.error().As<AccountError>()) { if (a->InUse) pickDevice(*a->InUse); }
//   AccountInfo info = accountFromJSON(*r);
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "core/state/account.h"
#include "core/service/answer.h"

namespace calvimere::core {

// The service refused a request. The error's text is `Message`.
struct AccountError : base::ErrorDetail {
  std::string Message;
  bool LoggedOut = false;  // the service no longer accepts the token the request carried
  std::optional<std::vector<std::string>> InUse;  // present only for a device-limit refusal (may be empty)

  const std::string& Error() const { return Message; }
};

// An error carrying `e` as its detail.
base::Error accountErrorOf(AccountError e);

// The one error of every request that got no answer; recognised by identity (`err.Is(errCouldNotReach)`).
extern const base::Error errCouldNotReach;

// The account record of an answer ("username" when "email" is empty; status matched ignoring case, else
// "DISABLED"; numbers cut toward zero; "code" through ParseAccessCode).
AccountInfo accountFromJSON(const Answer& a);
// Whether an answer is an account at all: an object holding at least one of the members accountFromJSON reads.
// `{"error":"maintenance"}` with a 2xx status is no account.
bool isAccount(const Answer& a);

// The body of a login or sign-up: the e-mail address trimmed and lower-cased, the password unchanged.
base::json::Value credentials(std::string_view email, std::string_view password, std::string_view device,
                              bool replaceOldest);

// The refusal an answer with a status outside 200..299 stands for.
AccountError refusalOf(int status, const Answer& a, bool sentToken);

}  // namespace calvimere::core
