#include "core/service/account_request.h"

#include <charconv>
#include <memory>
#include <system_error>

#include "base/text.h"
#include "core/service/account_client.h"
#include "core/links/servers.h"
#include "core/service/serverlist_holder.h"

namespace calvimere::core {

namespace {

// Answers are read into memory up to this size.
constexpr std::size_t maxAnswer = 4 * 1024 * 1024;

// Made at start: an answer that found no memory to be read in must need none to say so.
const base::Error answerOutOfMemory =
    base::Error::New("the answer could not be read: out of memory").Marked(base::json::outOfMemory);

// A limit under the caller's context that ends when its owner goes.
struct limitedContext {
  limitedContext(const base::Context& caller, std::chrono::milliseconds limit) : ctx(caller.WithTimeout(limit)) {}
  ~limitedContext() { ctx.Cancel(); }
  limitedContext(const limitedContext&) = delete;
  limitedContext& operator=(const limitedContext&) = delete;
  base::Context ctx;
};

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

bool isAccount(const Answer& a) {
  if (!a.WasObject()) return false;
  for (std::string_view key :
       {"email", "username", "status", "used_bytes", "limit_bytes", "expires_at", "devices", "max_devices", "code",
        "token"}) {
    if (a.Get(key) != nullptr) return true;
  }
  return false;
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
    for (const Answer& device : a.Objects("devices")) e.InUse->push_back(device.Text("name"));
  }
  return e;
}

base::Result<HTTPResponse> accountClient::exchange(const base::Context& caller, const base::Context& ctx,
                                                   std::string_view method, std::string_view path,
                                                   std::string_view token,
                                                   const std::optional<base::json::Value>& body) {
  std::optional<std::string> bytes;
  if (body) bytes = base::json::Write(*body, {.indent = false, .sortKeys = true, .htmlSafe = false});

  auto resp = open(ctx, method, path, token, bytes);
  if (resp) return resp;
  const base::Error& err = resp.error();
  if (!err.Has(dialFailed) && !err.Is(errCouldNotReach)) return errCouldNotReach;
  // No endpoint could be reached: the list in force may be stale. The refresh has its own limit and runs on the
  // caller's context; its time still counts against this request's.
  if (!list_.Refresh(caller, *this, true)) return errCouldNotReach;
  resp = open(ctx, method, path, token, bytes);
  if (!resp) return errCouldNotReach;
  return resp;
}

base::Result<Answer> accountClient::answerOf(HTTPResponse& resp, bool sentToken) {
  // An answer declared longer than the cap can never be whole: it is not read at all.
  if (const auto length = resp.Header("Content-Length")) {
    std::size_t declared = 0;
    const auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), declared);
    if (ec == std::errc::result_out_of_range || (ec == std::errc() && declared > maxAnswer)) {
      resp.body->Close();
      return errCouldNotReach;
    }
  }
  // A cut answer is a failed exchange. At the cap the reading stops without waiting for a byte past it: what was
  // read is the answer only when it is a whole object, else the answer ran past the cap.
  BodyRead got = ReadAtMost(*resp.body, maxAnswer);
  resp.body->Close();
  if (got.error) return errCouldNotReach;
  Answer answer = Answer::Parse(got.data);
  // Not read is not empty: whatever the answer held, nothing of it may be taken as said.
  if (answer.RanOutOfMemory()) return answerOutOfMemory;
  if (got.data.size() >= maxAnswer && !answer.WasObject()) return errCouldNotReach;
  if (resp.status >= 200 && resp.status <= 299) return answer;
  return accountErrorOf(refusalOf(resp.status, answer, sentToken));
}

base::Result<Answer> accountClient::request(const base::Context& ctx, std::string_view method, std::string_view path,
                                            std::string_view token, const std::optional<base::json::Value>& body) {
  // One limit for both attempts and the reading of the answer; it ends with this call.
  limitedContext limited(ctx, options_.requestLimit);
  auto resp = exchange(ctx, limited.ctx, method, path, token, body);
  if (!resp) return resp.error();
  return answerOf(*resp, !token.empty());
}

base::Result<void> accountClient::deliver(const base::Context& ctx, std::string_view method, std::string_view path,
                                          std::string_view token, const std::optional<base::json::Value>& body) {
  limitedContext limited(ctx, options_.requestLimit);
  auto resp = exchange(ctx, limited.ctx, method, path, token, body);
  if (!resp) return resp.error();
  if (resp->status >= 200 && resp->status <= 299) {
    // Received: whatever follows the head changes nothing.
    resp->body->Close();
    return base::Ok();
  }
  auto refused = answerOf(*resp, !token.empty());
  if (!refused) return refused.error();
  return errCouldNotReach;  // not reached: answerOf gives a refusal for every other status
}

}  // namespace calvimere::core
