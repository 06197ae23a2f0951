/*
 * Runs one HTTPS exchange through libcurl, on a multi handle taken from the client's pool. start
 * configures an easy handle and adds it to that multi handle. awaitHead then pumps the multi
 * handle until the final response head is in, and Read keeps pumping while the caller drains
 * buffered body bytes. libcurl's static callbacks write back into the transfer: onHeader parses
 * status and headers, onWrite buffers the body and pauses it, onPrereq marks the connection up,
 * and the socket callbacks record socket owners in the pool so TCP and TLS limits can be timed
 * apart. Close clears socket ownership, hands the multi handle back to the pool, and frees the
 * easy handle and header list.
 */
#include "core/http/http_transfer.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "base/oserror.h"
#include "base/text.h"

namespace calvimere::core::httpdetail {

namespace {

using std::chrono::milliseconds;

// The write callback pauses the transfer when this much is buffered and unread.
constexpr std::size_t pauseAt = 256 * 1024;
// Longest single wait of the transfer loop, so an ended context is noticed soon.
constexpr milliseconds maxWait{50};

// Failures while resolving, connecting or checking the server's TLS identity; curlFailure marks
// these dialFailed.
bool isDialCode(CURLcode c) {
  switch (c) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_CRL_BADFILE:
      return true;
    default:
      return false;
  }
}

// onHeader uses this to skip the head of a redirect libcurl will follow, so only the final head
// sets headDone_.
bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// "Name: value" with line breaks and NULs dropped, so no outside text (a device name, a token) can end the line.
std::string headerLine(std::string_view name, std::string_view value) {
  std::string out;
  // The +2 is for ": "; dropped characters only shorten the result, so this is an upper bound.
  out.reserve(name.size() + value.size() + 2);
  auto add = [&](std::string_view s) {
    for (char c : s) {
      if (c != '\r' && c != '\n' && c != '\0') out += c;
    }
  };
  add(name);
  out += ": ";
  add(value);
  return out;
}

}  // namespace

base::Result<void> transfer::start(const HTTPRequest& req) {
  const HTTPClientOptions& o = pool_->options;
  easy_ = curl_easy_init();
  if (easy_ == nullptr) return base::Error::New("curl_easy_init failed");
  CURL* e = easy_;
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  // Only https is allowed, so an http URL fails instead of being sent in plain text.
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // errbuf_ is a member, so it lives as long as the handle; curlFailure prefers its text to the
  // generic code text.
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf_);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_SSL_ENABLE_ALPN, 0L);
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(o.idleTimeout.count()));
  // No TLS session is kept. Each transfer has a handle of its own, whose session cache no later transfer sees, and
  // libcurl 7.88.1 frees a kept session twice when storing one found no memory. For the pinned requests it also
  // means that every new connection proves the key again.
  curl_easy_setopt(e, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  // An empty proxy string turns off proxies, including those named by environment variables.
  if (!o.environmentProxy) curl_easy_setopt(e, CURLOPT_PROXY, "");
  if (o.followRedirects) {
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  }
  if (o.connectTimeout || o.handshakeTimeout) {
    // libcurl's single connect limit is set to the sum as a backstop, and dialLimitPassed checks
    // each part. With only one part set, an hour is added so libcurl's limit lies past it:
    // connectTimeout 5 s alone gives 5000 + 3600000 = 3605000 ms.
    auto backstop = o.connectTimeout.value_or(milliseconds(0)) + o.handshakeTimeout.value_or(milliseconds(0));
    if (!o.connectTimeout || !o.handshakeTimeout) backstop += milliseconds(3600 * 1000);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(backstop.count()));
  }
  // The overall limit: the context's remaining time or the client's own, whichever is shorter.
  std::optional<milliseconds> limit = o.requestTimeout;
  if (auto left = ctx_.Remaining()) {
    // Rounded up to whole milliseconds and at least 1, because 0 would mean no limit: 2.3 ms left
    // gives 3, and 0.2 ms or a passed deadline gives 1.
    auto ms = std::max(milliseconds(1), std::chrono::ceil<milliseconds>(*left));
    // A tie goes to the context, so that curlFailure can report the context's own error.
    if (!limit || ms <= *limit) {
      limit = ms;
      timeoutFromContext_ = true;
    }
  }
  if (limit) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(limit->count()));

  if (o.pin.empty()) {
    if (!o.caFile.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, o.caFile.c_str());
  } else {
    // With a pin, libcurl's chain and host-name checks are off and onSSLContext installs the pin
    // check; curlFailure reports its refusal.
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &transfer::onSSLContext);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, this);
  }

  // Method and body. curl would add its own Accept, Expect and form Content-Type: the empty forms remove them.
  bool hasAccept = false;
  bool hasType = false;
  // Names are compared without case to learn whether the caller gave its own Accept or
  // Content-Type.
  for (const auto& [k, v] : req.headers) {
    headerList_ = curl_slist_append(headerList_, headerLine(k, v).c_str());
    if (base::EqualFoldASCII(k, "Accept")) hasAccept = true;
    if (base::EqualFoldASCII(k, "Content-Type")) hasType = true;
  }
  // A header given as "Name:" with nothing after it makes libcurl send no such header.
  if (!hasAccept) headerList_ = curl_slist_append(headerList_, "Accept:");
  if (!hasType) headerList_ = curl_slist_append(headerList_, "Content-Type:");
  headerList_ = curl_slist_append(headerList_, "Expect:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headerList_);
  if (req.body) {
    // The body is kept in a member because libcurl uses this pointer until the exchange ends; the
    // explicit size lets the body hold NULs.
    reqBody_ = *req.body;
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, reqBody_.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(reqBody_.size()));
    // Setting POSTFIELDS makes the verb POST, so any other method sent with a body overrides it.
    if (req.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.method == "HEAD") {
    // NOBODY makes libcurl expect no body after the head.
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (req.method != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &transfer::onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &transfer::onWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
  // The progress callback runs only with NOPROGRESS at 0; it aborts the exchange once the context
  // is done.
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &transfer::onProgress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, this);
  // Runs once the connection is ready (TLS included) or reused, just before the request goes out.
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &transfer::onPrereq);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, this);
  if (o.connectTimeout || o.handshakeTimeout) {
    // curl has one connect limit for TCP and TLS together; seeing the sockets lets the two be timed apart.
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &transfer::onOpenSocket);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, this);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &transfer::onCloseSocket);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, pool_.get());
  }

  multi_ = pool_->acquire(target_.key);
  // started_ is where dialLimitPassed measures connectTimeout from.
  started_ = Clock::now();
  if (curl_multi_add_handle(multi_, e) != CURLM_OK) return fail(base::Error::New("curl_multi_add_handle failed"));
  return base::Ok();
}

std::size_t transfer::onHeader(char* p, std::size_t size, std::size_t n, void* self) noexcept {
  auto* t = static_cast<transfer*>(self);
  std::string_view line(p, size * n);
  // Each status line starts a new head, since 1xx answers and followed redirects each send one;
  // earlier headers are dropped.
  if (line.substr(0, 5) == "HTTP/") {
    t->inHead_ = true;
    t->headers_.clear();
    t->status_ = 0;
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      int code = 0;
      // At most three digits after the first space are read: "HTTP/1.1 204 No Content" gives 204.
      for (std::size_t i = sp + 1; i < line.size() && i < sp + 4 && line[i] >= '0' && line[i] <= '9'; i++) {
        code = code * 10 + (line[i] - '0');
      }
      t->status_ = code;
    }
  } else if (line == "\r\n" || line == "\n") {
    if (t->inHead_) {
      t->inHead_ = false;
      bool followed = false;
      if (t->pool_->options.followRedirects && isRedirect(t->status_)) {
        for (const auto& [k, v] : t->headers_) {
          if (base::EqualFoldASCII(k, "Location")) followed = true;
        }
      }
      // Heads under 200, including a status that failed to parse as 0, and redirects libcurl will
      // follow do not finish the head. A redirect with no Location is final.
      if (t->status_ >= 200 && !followed) t->headDone_ = true;
    }
  } else if (t->inHead_) {
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      // Lines with no colon are dropped; the value loses its line ending and leading blanks.
      auto name = base::TrimSpace(line.substr(0, colon));
      auto value = line.substr(colon + 1);
      while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.remove_suffix(1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      t->headers_.emplace_back(std::string(name), std::string(value));
    }
  }
  // Any other count would make libcurl abort the exchange.
  return size * n;
}

std::size_t transfer::onWrite(char* p, std::size_t size, std::size_t n, void* self) noexcept {
  auto* t = static_cast<transfer*>(self);
  if (!t->headDone_) return size * n;  // body of an answer that is not the final one
  // The check comes before the append, so a refused chunk is not stored; libcurl hands the same
  // chunk over again after CURLPAUSE_CONT. The buffer can pass pauseAt by one chunk: 250 KiB
  // unread plus 16 KiB gives 266 KiB, and the next chunk is paused.
  if (t->buf_.size() - t->bufPos_ >= pauseAt) {
    t->paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  t->buf_.append(p, size * n);
  return size * n;
}

int transfer::onProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
  // A nonzero return aborts with CURLE_ABORTED_BY_CALLBACK, which curlFailure turns into the
  // context's error.
  return static_cast<transfer*>(self)->ctx_.Done() ? 1 : 0;
}

int transfer::onPrereq(void* self, char*, char*, int, int) noexcept {
  static_cast<transfer*>(self)->connected_ = true;
  return CURL_PREREQFUNC_OK;
}

CURLcode transfer::onSSLContext(CURL*, void* sslCtx, void* self) noexcept {
  // check_ lives in the transfer, so curlFailure can read the refusal it records.
  installPinCheck(sslCtx, &static_cast<transfer*>(self)->check_);
  return CURLE_OK;
}

curl_socket_t transfer::onOpenSocket(void* self, curlsocktype purpose, curl_sockaddr* addr) noexcept {
  // Only the main connection's socket is opened here; any other purpose is refused.
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  auto* t = static_cast<transfer*>(self);
  // SOCK_CLOEXEC keeps the socket out of child processes.
  int fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  std::lock_guard<std::mutex> lock(t->pool_->sockMu);
  // Recorded under sockMu, where dialLimitPassed and Close look up each socket's owner.
  t->pool_->sockOwner[fd] = t;
  t->sockets_.push_back(fd);
  return fd;
}

// Runs with the pool as its data: a pooled connection may be closed long after its exchange has gone.
int transfer::onCloseSocket(void* pool, curl_socket_t fd) noexcept {
  auto* p = static_cast<HTTPClient::Pool*>(pool);
  {
    std::lock_guard<std::mutex> lock(p->sockMu);
    p->sockOwner.erase(fd);
  }
  return ::close(fd);
}

base::Error transfer::fail(base::Error err) {
  // The first error is kept, and later calls return it.
  if (!failure_) failure_ = err;
  // Removing the handle stops the multi handle from driving it; Close then skips removal and does
  // not offer the connection for reuse.
  if (multi_ != nullptr && easy_ != nullptr) curl_multi_remove_handle(multi_, easy_);
  done_ = true;
  return *failure_;
}

base::Error transfer::curlFailure(CURLcode code) {
  std::string text = errbuf_[0] != '\0' ? std::string(errbuf_) : std::string(curl_easy_strerror(code));
  // Early means the prereq callback never ran, so the connection never came up.
  bool early = !connected_;
  // Only when the overall limit came from the context is a libcurl timeout or abort reported as
  // the context's error.
  if ((code == CURLE_ABORTED_BY_CALLBACK || code == CURLE_OPERATION_TIMEDOUT) && timeoutFromContext_) {
    std::optional<base::Error> ctxErr = ctx_.Err();
    if (!ctxErr && code == CURLE_OPERATION_TIMEDOUT) {
      // curl counts whole milliseconds from its own start, so its limit can end a hair before the context's
      // deadline it came from; wait out that hair so the failure reads as the deadline it is.
      if (auto deadline = ctx_.Deadline(); deadline && *deadline - Clock::now() < std::chrono::milliseconds(20)) {
        std::this_thread::sleep_until(*deadline);
        ctxErr = ctx_.Err();
      }
    }
    if (ctxErr) {
      // A cancel is the caller's own doing; a deadline passed while still connecting is a failed dial, whether
      // curl's own limit or the progress check saw it first.
      if (early && ctxErr->Has(base::deadlineExceeded)) return base::Error::Wrap("", *ctxErr).Marked(dialFailed);
      return *ctxErr;
    }
  }
  if (code == CURLE_ABORTED_BY_CALLBACK) {
    if (auto ctxErr = ctx_.Err()) return *ctxErr;
  }
  // A pin refusal takes precedence over libcurl's handshake text, which would not say why the key
  // was refused.
  if (!check_.refusal.empty()) return base::Error::Wrap("", base::Error::New(check_.refusal)).Marked(dialFailed);
  base::Error err = base::Error::New(text);
  // A timeout before the connection is up counts as a failed dial.
  if (isDialCode(code) || (code == CURLE_OPERATION_TIMEDOUT && early)) {
    return base::Error::Wrap("", err).Marked(dialFailed);
  }
  return err;
}

std::optional<base::Error> transfer::dialLimitPassed() {
  const HTTPClientOptions& o = pool_->options;
  // There is nothing to time once the connection is up or when neither limit is set.
  if (connected_ || (!o.connectTimeout && !o.handshakeTimeout)) return std::nullopt;
  auto now = Clock::now();
  if (!tcpConnected_) {
    std::lock_guard<std::mutex> lock(pool_->sockMu);
    // TCP is up once getpeername succeeds on a socket this exchange still owns. The time recorded
    // is the first check that sees it, so the handshake clock may start up to one turn of pump
    // late.
    for (curl_socket_t fd : sockets_) {
      auto owner = pool_->sockOwner.find(fd);
      if (owner == pool_->sockOwner.end() || owner->second != this) continue;  // closed since
      sockaddr_storage peer{};
      socklen_t len = sizeof peer;
      if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0) {
        tcpConnected_ = now;
        break;
      }
    }
  }
  if (!tcpConnected_) {
    if (o.connectTimeout && now - started_ >= *o.connectTimeout) {
      return base::Error::Wrap("", base::TimeoutError("dial tcp", target_.key)).Marked(dialFailed);
    }
  } else if (o.handshakeTimeout && now - *tcpConnected_ >= *o.handshakeTimeout) {
    return base::Error::Wrap("", base::Error::New("TLS handshake timeout")).Marked(dialFailed);
  }
  return std::nullopt;
}

template <class Pred>
base::Result<void> transfer::pump(Pred ready) {
  while (!ready()) {
    if (failure_) return *failure_;
    // A clean end returns Ok even when ready() is false; awaitHead then reports the missing head,
    // and Read returns 0 as the end of the body.
    if (done_) return result_ == CURLE_OK ? base::Result<void>(base::Ok()) : fail(curlFailure(result_));
    if (auto err = ctx_.Err()) {
      // A deadline passed before the connection is up is a failed dial; a cancel passes through as
      // it is.
      bool early = !connected_ && err->Has(base::deadlineExceeded);
      return fail(early ? base::Error::Wrap("", *err).Marked(dialFailed) : *err);
    }
    if (auto err = dialLimitPassed()) return fail(*err);
    int running = 0;
    if (CURLMcode mc = curl_multi_perform(multi_, &running); mc != CURLM_OK) {
      return fail(base::Error::New(std::string("curl: ") + curl_multi_strerror(mc)));
    }
    int queued = 0;
    // Every queued message is drained, but only this exchange's handle counts.
    while (CURLMsg* m = curl_multi_info_read(multi_, &queued)) {
      if (m->msg == CURLMSG_DONE && m->easy_handle == easy_) {
        done_ = true;
        result_ = m->data.result;
      }
    }
    if (ready() || done_) continue;
    long wait = -1;
    curl_multi_timeout(multi_, &wait);
    // A wait of -1 means libcurl has no timer of its own; waits are capped at 50 ms so the context
    // and dial limits are checked often. If libcurl asks for 1000 ms, the wait is 50.
    if (wait < 0 || wait > maxWait.count()) wait = maxWait.count();
    curl_multi_poll(multi_, nullptr, 0, static_cast<int>(wait), nullptr);
  }
  return base::Ok();
}

base::Result<void> transfer::awaitHead() {
  auto r = pump([this] { return headDone_; });
  if (!r) return r;
  // The exchange ended without any final head, for example after only 1xx answers.
  if (!headDone_) return fail(base::Error::New("the server sent no answer"));
  return base::Ok();
}

base::Result<std::size_t> transfer::Read(char* buf, std::size_t n) {
  if (closed_) return base::Error::New("read on a closed body");
  // A zero-length read returns at once without pumping.
  if (n == 0) return std::size_t{0};
  // The exchange resumes only once everything buffered has been read, so the paused chunk arrives
  // on the next perform.
  if (bufPos_ == buf_.size() && paused_ && !done_) {
    paused_ = false;
    curl_easy_pause(easy_, CURLPAUSE_CONT);
  }
  auto r = pump([this] { return bufPos_ < buf_.size(); });
  // Buffered bytes are returned even when pump failed; the error comes on a later call, once the
  // buffer is empty.
  if (bufPos_ < buf_.size()) {
    std::size_t k = std::min(n, buf_.size() - bufPos_);
    std::copy_n(buf_.data() + bufPos_, k, buf);
    bufPos_ += k;
    // Resetting the buffer when it is drained keeps it from growing across the whole body.
    if (bufPos_ == buf_.size()) {
      buf_.clear();
      bufPos_ = 0;
    }
    return k;
  }
  if (!r) return r.error();
  // Zero bytes with no error means the body has ended.
  return std::size_t{0};
}

void transfer::Close() {
  // Close may be called more than once, and the destructor calls it again.
  if (closed_) return;
  closed_ = true;
  {
    std::lock_guard<std::mutex> lock(pool_->sockMu);
    // Owners are cleared, not erased, because these sockets may stay open in a pooled multi
    // handle; onCloseSocket erases them when they close.
    for (curl_socket_t fd : sockets_) {
      auto owner = pool_->sockOwner.find(fd);
      if (owner != pool_->sockOwner.end() && owner->second == this) owner->second = nullptr;
    }
  }
  // A connection is offered for reuse only after a clean end, so a body closed before its end
  // drops it.
  bool reusable = done_ && !failure_ && result_ == CURLE_OK;
  if (multi_ != nullptr) {
    if (easy_ != nullptr && !failure_) curl_multi_remove_handle(multi_, easy_);
    pool_->release(target_.key, multi_, reusable);
    multi_ = nullptr;
  }
  // The easy handle is freed only after it has been taken off the multi handle.
  if (easy_ != nullptr) curl_easy_cleanup(easy_);
  easy_ = nullptr;
  curl_slist_free_all(headerList_);
  headerList_ = nullptr;
}

}  // namespace calvimere::core::httpdetail
