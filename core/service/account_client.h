// The account API client: the ordered account endpoints of the server list in force, one pinned HTTP client per pin,
// one request at one endpoint (`doAt`), a request tried across the endpoints (`open`), and a JSON request with its
// limit, one forced server-list refresh and one retry (`request`).
//
//   core::accountClient account(*list, env.UserAgent());
//   auto me = account.request(ctx, "GET", "/api/me", token, std::nullopt);
//   if (!me) return me.error();                      // errCouldNotReach or an AccountError
//   core::AccountInfo info = core::accountFromJSON(*me);
//   auto file = account.open(ctx, "GET", "/api/app/download?platform=deb", token, std::nullopt);  // streamed
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "core/service/account_request.h"
#include "core/service/answer.h"
#include "core/http/http_client.h"

namespace calvimere::core {

class serverList;

// One account API base address ("https://host[:port][/prefix]", no trailing "/") with the pin of its server's key
// (empty: verified the ordinary way).
struct endpoint {
  std::string baseURL;
  std::string pin;

  bool operator==(const endpoint&) const = default;
};

struct accountClientOptions {
  std::chrono::milliseconds connectTimeout{8000};     // name look-up and TCP
  std::chrono::milliseconds handshakeTimeout{10000};  // TLS, after TCP
  std::chrono::milliseconds requestLimit{30000};      // one `request`, both attempts and the reading
  // Test hook: the CA file that unpinned endpoints are verified against instead of the system's roots.
  std::string caFile;
};

class accountClient {
 public:
  // `list` must outlive the client.
  accountClient(serverList& list, std::string userAgent, accountClientOptions options = {});
  accountClient(const accountClient&) = delete;
  accountClient& operator=(const accountClient&) = delete;

  // The endpoints to try, in order: the list's API entries (first of each address), then per location the first
  // Hysteria 2 entry with a pin; the endpoint that answered last moves to the front. Rebuilt at every call.
  std::vector<endpoint> endpoints() const;

  // The HTTP client for a pin (one per distinct pin text, made on first use, kept for the life of the client).
  std::shared_ptr<HTTPClient> client(std::string_view baseURL, std::string_view pin);

  // One request at one endpoint with "Accept: application/json" and the User-Agent; "Content-Type" only with a body,
  // "Authorization" only with a token. The context bounds the whole exchange, the reading of the body included.
  base::Result<HTTPResponse> doAt(const base::Context& ctx, std::string_view baseURL, std::string_view pin,
                                  std::string_view method, std::string_view path, std::string_view token,
                                  const std::optional<std::string>& body);

  // Tries the endpoints in order until one answers (whatever its status) and remembers it; moves on only after a
  // connection failure (`dialFailed`) while the context runs. No endpoint: errCouldNotReach.
  base::Result<HTTPResponse> open(const base::Context& ctx, std::string_view method, std::string_view path,
                                  std::string_view token, const std::optional<std::string>& body);

  // A JSON request (body written compact with sorted keys) under one limit, with one forced refresh of the server
  // list and one more try when no endpoint could be reached. A 2xx answer gives its object; any other status an
  // AccountError; no answer, a cut answer or one past the 4 MiB cap errCouldNotReach.
  base::Result<Answer> request(const base::Context& ctx, std::string_view method, std::string_view path,
                               std::string_view token, const std::optional<base::json::Value>& body);

  // As `request`, for a call whose answer's content is of no use: a 2xx head is success, whatever follows it (the
  // service has the request); any other status is read as `request` reads it.
  base::Result<void> deliver(const base::Context& ctx, std::string_view method, std::string_view path,
                             std::string_view token, const std::optional<base::json::Value>& body);

  const std::string& userAgent() const { return userAgent_; }
  // The base address of the endpoint that answered last ("" until one did).
  std::string preferred() const;

 private:
  // `open` on `ctx`, and when no endpoint could be reached one forced refresh on `caller` and one more try.
  base::Result<HTTPResponse> exchange(const base::Context& caller, const base::Context& ctx, std::string_view method,
                                      std::string_view path, std::string_view token,
                                      const std::optional<base::json::Value>& body);
  // The answer object of a 2xx answer, the refusal of any other, or errCouldNotReach; closes the body.
  static base::Result<Answer> answerOf(HTTPResponse& resp, bool sentToken);

  serverList& list_;
  const std::string userAgent_;
  const accountClientOptions options_;
  mutable std::mutex mu_;  // guards preferred_ and clients_; never held while another lock is taken
  std::string preferred_;
  std::map<std::string, std::shared_ptr<HTTPClient>, std::less<>> clients_;
};

}  // namespace calvimere::core
