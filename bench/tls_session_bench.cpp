// What keeping TLS sessions would save: the TLS handshakes of requests that each need a new connection (verified
// against a private authority, TLS 1.3 from the scripted HTTPS service on the loopback), made by plain libcurl with
// the session cache off and on, in turns.
//
//   tls_session_off_ratio_fresh_handles    off against on, a new handle per request on one kept multi handle, as
//                                          the core's connection pool makes them (goal: about 1, nothing to resume)
//   tls_session_off_ratio_reused_handle    off against on, one handle for every request: what resumption could save
//   tls_full_handshake_us                  one handshake with the cache off (median of the rounds' means)
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <curl/curl.h>

#include "testing/certs.h"
#include "testing/fake_service.h"

namespace {

using namespace calvimere;
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::size_t discard(char*, std::size_t size, std::size_t n, void*) { return size * n; }

CURL* newHandle(const std::string& url, const std::string& caFile, bool keepSessions) {
  CURL* e = curl_easy_init();
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_CAINFO, caFile.c_str());
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);  // every request opens a new connection
  curl_easy_setopt(e, CURLOPT_SSL_SESSIONID_CACHE, keepSessions ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, discard);
  return e;
}

// Runs one request on `e`; the microseconds of its TLS handshake.
long run(CURLM* m, CURL* e) {
  curl_multi_add_handle(m, e);
  int running = 1;
  while (running > 0) {
    curl_multi_perform(m, &running);
    if (running > 0) curl_multi_poll(m, nullptr, 0, 100, nullptr);
  }
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
    if (msg->msg == CURLMSG_DONE && msg->data.result != CURLE_OK) {
      std::fprintf(stderr, "tls_session_bench: %s\n", curl_easy_strerror(msg->data.result));
      std::exit(1);
    }
  }
  curl_multi_remove_handle(m, e);
  curl_off_t connected = 0;
  curl_off_t secured = 0;
  curl_easy_getinfo(e, CURLINFO_CONNECT_TIME_T, &connected);
  curl_easy_getinfo(e, CURLINFO_APPCONNECT_TIME_T, &secured);
  return static_cast<long>(secured - connected);
}

// Mean microseconds of the handshakes of `requests` requests: a new handle each, or one handle for all. The first
// request of one handle has nothing to resume and is left out.
double handshakeUs(const std::string& url, const std::string& caFile, bool keepSessions, bool freshHandles,
                   int requests) {
  CURLM* m = curl_multi_init();
  CURL* shared = freshHandles ? nullptr : newHandle(url, caFile, keepSessions);
  double total = 0;
  for (int i = 0; i <= requests; ++i) {
    CURL* e = freshHandles ? newHandle(url, caFile, keepSessions) : shared;
    const long us = run(m, e);
    if (i > 0) total += static_cast<double>(us);
    if (freshHandles) curl_easy_cleanup(e);
  }
  if (shared != nullptr) curl_easy_cleanup(shared);
  curl_multi_cleanup(m);
  return total / requests;
}

}  // namespace

int main() {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  testing::Authority ca;
  char dir[] = "/tmp/tls-session-bench-XXXXXX";
  if (::mkdtemp(dir) == nullptr) return 1;
  const std::string caFile = std::string(dir) + "/ca.pem";
  ca.WritePEM(caFile);
  testing::FakeService svc(ca.Issue(testing::NewKey()));
  svc.Answer("GET", "/x", testing::FakeReply::JSON(200, "{}"));
  const std::string url = svc.URL() + "/x";

  constexpr int rounds = 5;
  constexpr int requests = 20;
  std::vector<double> freshOff, freshOn, reusedOff, reusedOn;
  for (int r = 0; r < rounds; ++r) {
    freshOff.push_back(handshakeUs(url, caFile, false, true, requests));
    freshOn.push_back(handshakeUs(url, caFile, true, true, requests));
    reusedOff.push_back(handshakeUs(url, caFile, false, false, requests));
    reusedOn.push_back(handshakeUs(url, caFile, true, false, requests));
  }
  svc.Stop();
  ::unlink(caFile.c_str());
  ::rmdir(dir);
  // Medians of rounds taken in turns, so a burst of load on the machine sways neither side alone.
  std::printf("tls_session_off_ratio_fresh_handles: %.2f\n", median(freshOff) / median(freshOn));
  std::printf("tls_session_off_ratio_reused_handle: %.2f\n", median(reusedOff) / median(reusedOn));
  std::printf("tls_full_handshake_us: %.0f\n", median(freshOff));
  curl_global_cleanup();
  return 0;
}
