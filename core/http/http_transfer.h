// Internals of HTTPClient: the pool of idle connections and one exchange driven on its own libcurl multi handle.
// Used only by core/http/http_client.cpp and core/http/http_transfer.cpp.
//
//   auto x = std::make_unique<httpdetail::transfer>(pool, target, ctx);
//   if (auto r = x->start(req); !r) return r.error();
//   if (auto r = x->awaitHead(); !r) return r.error();   // then x is the response body
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <curl/curl.h>

#include "core/http/http_client.h"
#include "core/http/pin.h"

namespace calvimere::core {

namespace httpdetail {

using Clock = std::chrono::steady_clock;

// Where a request goes.
struct target {
  std::string host;
  std::string key;  // "host:port", the pool's key
};

}  // namespace httpdetail

struct HTTPClient::Pool {
  HTTPClientOptions options;
  std::mutex mu;
  struct idle {
    CURLM* multi;
    httpdetail::Clock::time_point since;
  };
  std::map<std::string, std::vector<idle>> byHost;
  // Which exchange opened each socket still open; pooled connections outlive their exchange (owner then null).
  std::mutex sockMu;
  std::map<curl_socket_t, const void*> sockOwner;

  ~Pool() {
    for (auto& [k, v] : byHost) {
      for (auto& i : v) curl_multi_cleanup(i.multi);
    }
  }

  // Drops connections idle for too long; the caller cleans up what it gets back, outside the lock.
  void prune(httpdetail::Clock::time_point now, std::vector<CURLM*>& drop) {
    for (auto it = byHost.begin(); it != byHost.end();) {
      auto& v = it->second;
      for (auto i = v.begin(); i != v.end();) {
        if (now - i->since >= options.idleTimeout) {
          drop.push_back(i->multi);
          i = v.erase(i);
        } else {
          ++i;
        }
      }
      it = v.empty() ? byHost.erase(it) : std::next(it);
    }
  }

  CURLM* acquire(const std::string& key) {
    std::vector<CURLM*> drop;
    CURLM* m = nullptr;
    {
      std::lock_guard<std::mutex> lock(mu);
      prune(httpdetail::Clock::now(), drop);
      auto it = byHost.find(key);
      if (it != byHost.end() && !it->second.empty()) {
        m = it->second.back().multi;
        it->second.pop_back();
      }
    }
    for (CURLM* d : drop) curl_multi_cleanup(d);
    if (m == nullptr) {
      m = curl_multi_init();
      curl_multi_setopt(m, CURLMOPT_MAXCONNECTS, 1L);
    }
    return m;
  }

  // Keeps `m` for reuse or closes it.
  void release(const std::string& key, CURLM* m, bool reusable) {
    std::vector<CURLM*> drop;
    {
      std::lock_guard<std::mutex> lock(mu);
      auto now = httpdetail::Clock::now();
      prune(now, drop);
      auto& v = byHost[key];
      if (reusable && v.size() < options.maxIdlePerHost) {
        v.push_back({m, now});
      } else {
        drop.push_back(m);
      }
      if (v.empty()) byHost.erase(key);
    }
    for (CURLM* d : drop) curl_multi_cleanup(d);
  }
};

namespace httpdetail {

class transfer : public HTTPBody {
 public:
  transfer(std::shared_ptr<HTTPClient::Pool> pool, target t, base::Context ctx)
      : pool_(std::move(pool)), target_(std::move(t)), ctx_(std::move(ctx)) {
    check_.pin = pool_->options.pin;
  }
  ~transfer() override { Close(); }

  base::Result<void> start(const HTTPRequest& req);
  // Drives the exchange until the final answer's head is in.
  base::Result<void> awaitHead();

  base::Result<std::size_t> Read(char* buf, std::size_t n) override;
  void Close() override;

  int status() const { return status_; }
  HTTPHeaders takeHeaders() { return std::move(headers_); }

 private:
  // libcurl's callbacks. An exception must not unwind through libcurl's frames, which would leave its state half
  // changed for the cleanup that follows: a refused allocation in one ends the program there.
  static std::size_t onHeader(char* p, std::size_t size, std::size_t n, void* self) noexcept;
  static std::size_t onWrite(char* p, std::size_t size, std::size_t n, void* self) noexcept;
  static int onProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept;
  static int onPrereq(void* self, char*, char*, int, int) noexcept;
  static CURLcode onSSLContext(CURL*, void* sslCtx, void* self) noexcept;
  static curl_socket_t onOpenSocket(void* self, curlsocktype purpose, curl_sockaddr* addr) noexcept;
  static int onCloseSocket(void* pool, curl_socket_t fd) noexcept;

  template <class Pred>
  base::Result<void> pump(Pred ready);
  // Stops the exchange with `err` (the connection is dropped).
  base::Error fail(base::Error err);
  base::Error curlFailure(CURLcode code);
  std::optional<base::Error> dialLimitPassed();

  std::shared_ptr<HTTPClient::Pool> pool_;
  target target_;
  base::Context ctx_;
  pinCheck check_;
  CURLM* multi_ = nullptr;
  CURL* easy_ = nullptr;
  curl_slist* headerList_ = nullptr;
  std::string reqBody_;
  char errbuf_[CURL_ERROR_SIZE] = {};
  Clock::time_point started_;
  bool timeoutFromContext_ = false;
  std::vector<curl_socket_t> sockets_;             // opened for this exchange and not yet closed
  std::optional<Clock::time_point> tcpConnected_;  // when one of them first had a peer

  bool inHead_ = false;
  bool headDone_ = false;
  int status_ = 0;
  HTTPHeaders headers_;
  std::string buf_;
  std::size_t bufPos_ = 0;
  bool paused_ = false;
  bool connected_ = false;  // the connection is up (TLS included) or was reused
  bool done_ = false;
  CURLcode result_ = CURLE_OK;
  std::optional<base::Error> failure_;
  bool closed_ = false;
};

}  // namespace httpdetail
}  // namespace calvimere::core
