// HTTPS exchanges over libcurl with a streamed answer body, for the account API and the server-list sources.
// One `HTTPClient` keeps its own pool of idle connections; a pinned client accepts a server only by its key.
//
//   core::HTTPClient c({.pin = pin, .connectTimeout = 8s, .handshakeTimeout = 10s});
//   auto r = c.Do(ctx, {.method = "GET", .url = base + "/api/me", .headers = {{"Accept", "application/json"}}});
//   if (!r) { if (r.error().Has(core::dialFailed)) tryNext(); return r.error(); }
//   auto body = core::ReadUpTo(*r->body, 4 << 20);   // the context bounds the reading too
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

namespace calvimere::core {

// Marks a failure to connect or to complete the TLS handshake (a refused key included). The marked error's text is
// the wrapped error's own text.
inline constexpr base::Mark dialFailed{"dial failed"};

using HTTPHeaders = std::vector<std::pair<std::string, std::string>>;

struct HTTPRequest {
  std::string method = "GET";
  std::string url;
  HTTPHeaders headers;               // sent as given; nothing else of the program's own is added
  std::optional<std::string> body;   // absent: no body and no Content-Type
};

// The answer body, read as it arrives. Reads are bounded by the request's context.
class HTTPBody {
 public:
  virtual ~HTTPBody() = default;
  // Up to `n` bytes into `buf`; 0 at the end of the body.
  virtual base::Result<std::size_t> Read(char* buf, std::size_t n) = 0;
  // Ends the exchange; a connection whose answer was read to the end goes back to the pool. Idempotent.
  virtual void Close() = 0;
};

struct HTTPResponse {
  int status = 0;
  HTTPHeaders headers;  // of the final answer, names as received
  std::unique_ptr<HTTPBody> body;  // never null

  // The first header of that name (ASCII letter case ignored), or none.
  std::optional<std::string> Header(std::string_view name) const;
};

// What a capped read got: the bytes, and the error that ended it early, if any.
struct BodyRead {
  std::string data;
  std::optional<base::Error> error;
  bool cut = false;  // the body went on past the cap
};

// Reads the body up to `limit` bytes; a longer body is cut there (and `cut` set). Does not close the body.
BodyRead ReadUpTo(HTTPBody& body, std::size_t limit);
// As ReadUpTo, but stops at `limit` without waiting for a byte past it (`cut` stays false).
BodyRead ReadAtMost(HTTPBody& body, std::size_t limit);

struct HTTPClientOptions {
  // Non-empty: accept a server only when its leaf certificate's key matches this pin (chain, dates and names are not
  // looked at). Empty: verify the chain against the trusted roots and the host name.
  std::string pin;
  // Test hook: trust the certificates of this PEM file instead of the system's roots (unpinned clients).
  std::string caFile;
  // Limits of connecting (name look-up and TCP) and of the TLS handshake after it; none: only the context's.
  std::optional<std::chrono::milliseconds> connectTimeout;
  std::optional<std::chrono::milliseconds> handshakeTimeout;
  // Limit of a whole exchange, body included; none: only the context's.
  std::optional<std::chrono::milliseconds> requestTimeout;
  bool followRedirects = false;      // the final answer counts
  bool environmentProxy = false;     // false: never a proxy, whatever the environment says
  // Refuse an unpinned connection to an IP-address host (there is no server name to verify against).
  bool requireServerName = false;
  std::size_t maxIdlePerHost = 2;
  std::chrono::seconds idleTimeout{30};
};

class HTTPClient {
 public:
  explicit HTTPClient(HTTPClientOptions options);
  ~HTTPClient();
  HTTPClient(const HTTPClient&) = delete;
  HTTPClient& operator=(const HTTPClient&) = delete;

  // Sends one request and returns once the final answer's head has arrived. Connection and handshake failures carry
  // `dialFailed`; an unusable address, failures after connecting and an ended context do not.
  base::Result<HTTPResponse> Do(const base::Context& ctx, const HTTPRequest& req);

  const HTTPClientOptions& options() const;
  // Idle connections kept for reuse now.
  std::size_t IdleConnections() const;

  struct Pool;

 private:
  std::shared_ptr<Pool> pool_;
};

}  // namespace calvimere::core
