/*
 * Implements the client's entry points around a shared connection pool and the transfer type from
 * http_transfer.h. Do parses the URL into a target with a lower-cased host:port pool key, and
 * refuses unpinned address hosts when a server name is required. It then checks the context,
 * starts a transfer and waits for the answer head. The transfer itself becomes the response body.
 * The capped-read helpers loop over HTTPBody::Read.
 */
#include "core/http/http_client.h"

#include <algorithm>
#include <mutex>

#include <curl/curl.h>

#include "base/netaddr.h"
#include "base/text.h"
#include "core/http/http_transfer.h"

namespace calvimere::core {

namespace {

using httpdetail::target;

// curl_global_init runs once per process, however many clients are built.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool hostIsAddress(const std::string& host) {
  if (host.find(':') != std::string::npos) return true;  // IPv6 (curl gives it in brackets)
  return base::parseIP(host).has_value();
}

base::Result<target> parseTarget(const std::string& url) {
  CURLU* u = curl_url();
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
  char* host = nullptr;
  char* port = nullptr;
  if (rc == CURLUE_OK) rc = curl_url_get(u, CURLUPART_HOST, &host, 0);
  if (rc == CURLUE_OK) rc = curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT);
  target t;
  if (rc == CURLUE_OK) {
    t.host = host;
    t.key = base::ToLower(t.host) + ":" + port;
  }
  // The frees and the cleanup run on every path, including after a failed step left a pointer
  // null.
  curl_free(host);
  curl_free(port);
  curl_url_cleanup(u);
  if (rc != CURLUE_OK) return base::Error::New("parse " + base::Quote(url) + ": " + curl_url_strerror(rc));
  return t;
}

}  // namespace

std::optional<std::string> HTTPResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (base::EqualFoldASCII(k, name)) return v;
  }
  return std::nullopt;
}

BodyRead ReadAtMost(HTTPBody& body, std::size_t limit) {
  BodyRead out;
  char buf[64 * 1024];
  while (out.data.size() < limit) {
    // Each read asks for no more than what is left under the cap, so data never exceeds limit. An
    // error keeps the bytes read before it.
    auto r = body.Read(buf, std::min(sizeof buf, limit - out.data.size()));
    if (!r) {
      out.error = r.error();
      return out;
    }
    // A zero-byte read is the end of the body, reached before the cap.
    if (*r == 0) return out;
    out.data.append(buf, *r);
  }
  return out;
}

BodyRead ReadUpTo(HTTPBody& body, std::size_t limit) {
  BodyRead out = ReadAtMost(body, limit);
  if (out.error || out.data.size() < limit) return out;
  // A body of exactly limit bytes fills the cap, so one more byte is asked for to tell whether the
  // body went on. A failed probe leaves cut false and records no error.
  char probe = 0;
  auto more = body.Read(&probe, 1);
  out.cut = more && *more > 0;
  return out;
}

// The pool is a shared_ptr that Do hands to each transfer, so a response body still holds it after
// the client is destroyed.
HTTPClient::HTTPClient(HTTPClientOptions options) : pool_(std::make_shared<Pool>()) {
  globalInit();
  pool_->options = std::move(options);
}

HTTPClient::~HTTPClient() = default;

const HTTPClientOptions& HTTPClient::options() const { return pool_->options; }

std::size_t HTTPClient::IdleConnections() const {
  // The count is taken under the pool mutex; it can change as soon as the lock is released.
  std::lock_guard<std::mutex> lock(pool_->mu);
  std::size_t n = 0;
  for (const auto& [k, v] : pool_->byHost) n += v.size();
  return n;
}

base::Result<HTTPResponse> HTTPClient::Do(const base::Context& ctx, const HTTPRequest& req) {
  auto t = parseTarget(req.url);
  if (!t) return t.error();
  // A pinned client judges only the key, so the address-host refusal applies only to unpinned
  // clients.
  if (pool_->options.pin.empty() && pool_->options.requireServerName && hostIsAddress(t->host)) {
    auto err = base::Error::New("tls: no server name to verify for the address " + t->host);
    return base::Error::Wrap("", err).Marked(dialFailed);
  }
  // An ended context fails here, before any connection, and carries no dialFailed mark.
  if (auto err = ctx.Err()) return *err;
  auto x = std::make_unique<httpdetail::transfer>(pool_, std::move(*t), ctx);
  if (auto r = x->start(req); !r) return r.error();
  if (auto r = x->awaitHead(); !r) return r.error();
  HTTPResponse resp;
  resp.status = x->status();
  // The headers are moved out before the transfer is moved into body, so the response owns the
  // exchange from here on.
  resp.headers = x->takeHeaders();
  resp.body = std::move(x);
  return resp;
}

}  // namespace calvimere::core
