// A scripted HTTPS service on 127.0.0.1 for tests of the account API, the server-list mirrors and the web API.
// Each route (method and exact path) gets a handler; every request is recorded; answers may be delayed, streamed
// from a generator (large downloads) or cut off mid-body. The certificate is whatever identity the test made.
//
//   testing::FakeService svc(testing::SelfSigned(testing::NewKey()));
//   svc.Answer("GET", "/api/me", testing::FakeReply::JSON(200, R"({"email":"a@b.example"})"));
//   svc.Handle("POST", "/api/login", [](const testing::FakeRequest& r) { return testing::FakeReply::JSON(401, "{}"); });
//   std::string base = svc.URL();                        // "https://127.0.0.1:PORT"
//   svc.Count("/api/me");                                // requests seen on that path
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "testing/certs.h"

namespace httplib {
class SSLServer;
}

namespace calvimere::testing {

struct FakeRequest {
  std::string method;
  std::string path;   // without the query
  std::string query;  // raw text after "?", empty when none
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case, in the order received
  std::string body;
  int remotePort = 0;  // the client's port: requests on one connection share it

  // The first header of this name (any letter case), or none.
  std::optional<std::string> Header(std::string_view name) const;
};

struct FakeReply {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  // Wait this long before answering; cut short when the service stops.
  std::chrono::milliseconds delay{0};
  // A body of this many bytes made by `fill` instead of `body` (for large downloads without a copy in memory).
  std::optional<std::size_t> generatedSize;
  std::function<void(std::size_t offset, char* out, std::size_t n)> fill;  // default: GeneratedBytes' pattern
  // Close the connection after this many body bytes, although the declared length is longer.
  std::optional<std::size_t> dropAfter;
  // Send the body in chunks without a declared length (with `dropAfter`, the last chunk never comes).
  bool chunked = false;

  static FakeReply JSON(int status, std::string body);
  static FakeReply Text(int status, std::string body, std::string contentType = "text/plain");
  // A generated body of `size` bytes (see GeneratedBytes).
  static FakeReply Generated(std::size_t size, std::string contentType = "application/octet-stream");
};

// The bytes a generated body of `size` bytes holds, for checking what a client received.
std::string GeneratedBytes(std::size_t offset, std::size_t size);

using FakeHandler = std::function<FakeReply(const FakeRequest&)>;

struct FakeServiceOptions {
  std::size_t threads = 32;   // connections served at once (idle keep-alive connections hold one each)
  int keepAliveSeconds = 2;   // the service closes an idle connection after this long
};

class FakeService {
 public:
  explicit FakeService(Identity identity, FakeServiceOptions options = {});
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  int Port() const { return port_; }
  // "https://127.0.0.1:PORT", or with another host name that resolves to the loopback (e.g. "localhost").
  std::string URL(std::string_view host = "127.0.0.1") const;
  const Identity& identity() const { return identity_; }

  // Routes match the method and the exact path; a later registration replaces an earlier one. Unrouted requests
  // get 404 {"error":"not found"}.
  void Handle(std::string method, std::string path, FakeHandler handler);
  void Answer(std::string method, std::string path, FakeReply reply);

  std::vector<FakeRequest> Requests() const;
  std::size_t Count(std::string_view path) const;
  void ClearRequests();

  // Waits until no connection is being served (the service has finished with the ones its clients closed), at most
  // `limit`; false when some still are. A test waits for this before it forks: a service thread caught half-way by
  // the fork may hold a lock the child then never gets.
  bool WaitUntilIdle(std::chrono::milliseconds limit = std::chrono::seconds(10));

  // Ends delayed answers at once and stops listening. Called by the destructor.
  void Stop();

 private:
  FakeReply dispatch(const FakeRequest& req);
  // Waits up to `d`; false when the service stopped first.
  bool sleep(std::chrono::milliseconds d);

  Identity identity_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;

  mutable std::mutex mu_;
  std::condition_variable stopCv_;
  bool stopping_ = false;
  std::map<std::pair<std::string, std::string>, FakeHandler> routes_;
  std::vector<FakeRequest> requests_;

  std::mutex connectionsMu_;
  std::condition_variable connectionsCv_;
  int connections_ = 0;  // being served
};

}  // namespace calvimere::testing
