// Account operations of Core: sign-up, login, re-reading the account, forgetting the login, data use and support.
#include "core/service/account_request.h"
#include "core/core.h"

namespace calvimere::core {

base::json::Value toJSON(const UsageDay& d) {
  base::json::Value v = base::json::Value::object();
  v["day"] = d.Day;
  v["bytes"] = d.Bytes;
  return v;
}

namespace {

AccountAnswer signIn(Core& core, accountClient& account, const base::Context& ctx, std::string_view path,
                     base::json::Value body) {
  auto answer = account.request(ctx, "POST", path, "", body);
  if (!answer) return {.account = {}, .stored = answer.error()};
  // A 2xx answer that is no account holds no login: nothing is stored, as for no answer.
  if (!isAccount(*answer)) return {.account = {}, .stored = errCouldNotReach};
  AccountInfo info = accountFromJSON(*answer);
  auto saved = core.saveAccount(info.Token, info);
  return {.account = std::move(info), .stored = std::move(saved.stored)};
}

}  // namespace

AccountAnswer Core::SignUp(const base::Context& ctx, std::string_view email, std::string_view password) {
  return signIn(*this, *account_, ctx, "/api/signup", credentials(email, password, env_.DeviceName, false));
}

AccountAnswer Core::LogIn(const base::Context& ctx, std::string_view email, std::string_view password,
                          bool replaceOldest) {
  return signIn(*this, *account_, ctx, "/api/login", credentials(email, password, env_.DeviceName, replaceOldest));
}

AccountRefresh Core::RefreshAccount(const base::Context& ctx) {
  // Settings that could not be read say nothing about the login: the next check tries again.
  auto stored = store_.Read();
  if (!stored) return {.result = "offline", .codeChanged = false};
  const std::string token = stored->Token;
  if (token.empty()) return {.result = "logged_out", .codeChanged = false};
  auto answer = account_->request(ctx, "GET", "/api/me", token, std::nullopt);
  if (!answer) {
    if (const auto* refusal = answer.error().As<AccountError>(); refusal != nullptr && refusal->LoggedOut) {
      // A login that could not be forgotten is still stored: saying it is gone would contradict the settings.
      if (!ForgetLogin(false)) return {.result = "offline", .codeChanged = false};
      return {.result = "logged_out", .codeChanged = false};
    }
    return {.result = "offline", .codeChanged = false};
  }
  // An answer that is no account (no object, or an object without the record's members) changes nothing.
  if (!isAccount(*answer)) return {.result = "offline", .codeChanged = false};
  const AccountInfo info = accountFromJSON(*answer);
  bool same = false;
  bool changed = false;
  // The token test sits inside the update, so a log-out or a new login during the request is never undone.
  auto saved = store_.Update([&](core::State& st) {
    same = st.Token == token;
    if (same) changed = applyAccount(st, token, info);
  });
  if (!same && !saved.result) return {.result = "offline", .codeChanged = false};  // read nothing, changed nothing
  if (!same) return {.result = "logged_out", .codeChanged = false};
  return {.result = "done", .codeChanged = changed};
}

base::Result<void> Core::ForgetLogin(bool notify) {
  std::string token;
  auto forgot = store_.Update([&](core::State& st) {
    token = st.Token;
    st.Token.clear();
    st.AccessCode.clear();
    st.Account.reset();
    st.LastMessageID = 0;
  });
  // The login is still stored: its inbox stays, and the service is not told of a log-out that did not happen.
  if (!forgot.result) return forgot.result;
  clearInbox();
  if (!notify || token.empty()) return base::Ok();
  spawn(options_.logoutLimit, [this, token](const base::Context& ctx) {
    (void)account_->request(ctx, "POST", "/api/logout", token, base::json::Value::object());
  });
  return base::Ok();
}

base::Result<std::vector<UsageDay>> Core::Usage(const base::Context& ctx) {
  auto stored = store_.Read();
  if (!stored) return stored.error();
  auto answer = account_->request(ctx, "GET", "/api/usage", stored->Token, std::nullopt);
  if (!answer) return answer.error();
  std::vector<UsageDay> days;
  for (const Answer& d : answer->Objects("days")) days.push_back({.Day = d.Text("day"), .Bytes = d.Int("bytes")});
  return days;
}

base::Result<void> Core::Support(const base::Context& ctx, std::string_view body, std::string_view log) {
  base::json::Value msg = base::json::Value::object();
  msg["body"] = std::string(body);
  msg["log"] = std::string(log);
  auto stored = store_.Read();
  if (!stored) return stored.error();
  return account_->deliver(ctx, "POST", "/api/support", stored->Token, msg);
}

}  // namespace calvimere::core
