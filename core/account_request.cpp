#include "core/account_request.h"

#include <memory>

#include "base/text.h"
#include "core/account_client.h"
#include "core/servers.h"
#include "core/serverlist_holder.h"

namespace calvimere::core {

namespace {

// Answers are read into memory up to this size.
constexpr std::size_t maxAnswer = 4 * 1024 * 1024;

}  // namespace

const base::Error errCouldNotReach =
    base::Error::New("Could not reach the Calvimere server. Check your internet and try again.");

base::Error accountErrorOf(AccountError e) {
  std::string text = e.Message;
  return base::Error::WithDetail(std::move(text), std::make_shared<const AccountError>(std::move(e)));
}

AccountInfo accountFromJSON(const Answer& a) {
  AccountInfo info;
  info.Email = a.Text("email");
  if (info.Email.empty()) info.Email = a.Text("username");
  info.Status = normalizeStatus(a.Text("status"));
  info.UsedBytes = a.Int("used_bytes");
  info.LimitBytes = a.Int("limit_bytes");
  info.ExpiresAt = a.Int("expires_at");
  info.Devices = a.Int("devices");
  info.MaxDevices = a.Int("max_devices");
  info.Code = ParseAccessCode(a.Text("code"));
  info.Token = a.Text("token");
  return info;
}

base::json::Value credentials(std::string_view email, std::string_view password, std::string_view device,
                              bool replaceOldest) {
  base::json::Value v = base::json::Value::object();
  v["email"] = base::ToLower(base::TrimSpace(email));
  v["password"] = std::string(password);
  v["device"] = std::string(device);
  v["replace_oldest"] = replaceOldest;
  return v;
}

AccountError refusalOf(int status, const Answer& a, bool sentToken) {
  AccountError e;
  e.Message = a.Text("error");
  if (e.Message.empty()) e.Message = "Server error (" + std::to_string(status) + ")";
  e.LoggedOut = status == 401 && sentToken;
  if (a.IsText("reason") && a.Text("reason") == "device_limit" && a.IsList("devices")) {
    e.InUse.emplace();
    for (const auto& item : a.List("devices")) {
      if (item.is_object()) e.InUse->push_back(Answer::Of(item).Text("name"));
    }
  }
  return e;
}

base::Result<Answer> accountClient::request(const base::Context& ctx, std::string_view method, std::string_view path,
                                            std::string_view token, const std::optional<base::json::Value>& body) {
  std::optional<std::string> bytes;
  if (body) bytes = base::json::Write(*body, {.indent = false, .sortKeys = true, .htmlSafe = false});

  // One limit for both attempts and the reading of the answer; it ends with this call.
  base::Context limited = ctx.WithTimeout(options_.requestLimit);
  struct endsHere {
    base::Context c;
    ~endsHere() { c.Cancel(); }
  } guard{limited};

  auto resp = open(limited, method, path, token, bytes);
  if (!resp) {
    const base::Error& err = resp.error();
    if (!err.Has(dialFailed) && !err.Is(errCouldNotReach)) return errCouldNotReach;
    // No endpoint could be reached: the list in force may be stale. The refresh has its own limit.
    if (!list_.Refresh(ctx, *this, true)) return errCouldNotReach;
    resp = open(limited, method, path, token, bytes);
    if (!resp) return errCouldNotReach;
  }

  // A cut answer is a failed exchange; a long one is read up to the cap, without waiting for the rest.
  BodyRead got = ReadAtMost(*resp->body, maxAnswer);
  resp->body->Close();
  if (got.error) return errCouldNotReach;
  Answer answer = Answer::Parse(got.data);
  int status = resp->status;
  if (status >= 200 && status <= 299) return answer;
  return accountErrorOf(refusalOf(status, answer, !token.empty()));
}

}  // namespace calvimere::core
