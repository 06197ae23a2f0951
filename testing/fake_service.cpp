/*
 * Serves scripted HTTPS answers on a loopback port. One handler takes every request for six
 * methods: it records a FakeRequest, finds a route in dispatch by method and exact path, and
 * writes the FakeReply either whole or through a provider that generates, cuts or chunks the body.
 * mu_ guards the routes, the recorded requests and stopping_. A counting thread pool keeps
 * connections_ up to date for WaitUntilIdle. The constructor returns only once the accept loop
 * runs, and Stop (also run by the destructor) ends it.
 */
#include "testing/fake_service.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <httplib.h>

#include "testing/alloc_fault.h"

namespace calvimere::testing {

namespace {

// Lowers ASCII letters only. It is applied both to stored header names and to the name looked up,
// so Header matches in any letter case.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Each byte depends only on its absolute offset k, so GeneratedBytes(offset, size) reproduces any
// slice a client got. For example, k=0 gives 7 and k=1 gives 138. k=4096 gives 8, because 4096*131
// is a multiple of 256 and k/4096 adds 1, so bytes 4096 apart differ.
void patternFill(std::size_t offset, char* out, std::size_t n) {
  for (std::size_t i = 0; i < n; i++) {
    std::size_t k = offset + i;
    out[i] = static_cast<char>((k * 131 + k / 4096 + 7) & 0xff);
  }
}

}  // namespace

std::optional<std::string> FakeRequest::Header(std::string_view name) const {
  std::string want = lower(name);
  for (const auto& [k, v] : headers) {
    if (k == want) return v;
  }
  return std::nullopt;
}

FakeReply FakeReply::JSON(int status, std::string body) {
  FakeReply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

FakeReply FakeReply::Text(int status, std::string body, std::string contentType) {
  FakeReply r;
  r.status = status;
  r.body = std::move(body);
  r.contentType = std::move(contentType);
  return r;
}

FakeReply FakeReply::Generated(std::size_t size, std::string contentType) {
  FakeReply r;
  r.generatedSize = size;
  r.contentType = std::move(contentType);
  return r;
}

std::string GeneratedBytes(std::size_t offset, std::size_t size) {
  std::string out(size, '\0');
  patternFill(offset, out.data(), size);
  return out;
}

namespace {

// The service's thread pool, telling when a connection starts and ends being served.
class CountingPool final : public httplib::TaskQueue {
 public:
  CountingPool(std::size_t threads, std::function<void(int)> count) : pool_(threads), count_(std::move(count)) {}
  // The count rises before the task is queued, so a connection still waiting for a free thread
  // already counts as being served.
  void enqueue(std::function<void()> fn) override {
    count_(1);
    pool_.enqueue([this, fn = std::move(fn)]() mutable {
      ThreadOutsideTheTest = true;
      fn();
      fn = nullptr;  // what the connection held goes first
      count_(-1);
    });
  }
  void shutdown() override { pool_.shutdown(); }

 private:
  httplib::ThreadPool pool_;
  std::function<void(int)> count_;
};

}  // namespace

FakeService::FakeService(Identity identity, FakeServiceOptions options) : identity_(std::move(identity)) {
  server_ = std::make_unique<httplib::SSLServer>(identity_.cert.get(), identity_.key.get());
  if (!server_->is_valid()) {
    std::fprintf(stderr, "fake service: the TLS set-up failed\n");
    std::abort();
  }
  std::size_t threads = options.threads;
  // httplib calls this factory to make its task queue. The pool reports each start and end into
  // connections_ and wakes WaitUntilIdle on every change.
  server_->new_task_queue = [this, threads] {
    return new CountingPool(threads, [this](int change) {
      {
        std::lock_guard<std::mutex> lock(connectionsMu_);
        connections_ += change;
      }
      connectionsCv_.notify_all();
    });
  };
  server_->set_keep_alive_timeout(options.keepAliveSeconds);

  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    FakeRequest fr;
    fr.method = req.method;
    // Splits at the first '?': "/a?b=1" gives path "/a" and query "b=1", while "/a" gives an empty
    // query.
    std::string_view target = req.target;
    auto q = target.find('?');
    fr.path = std::string(target.substr(0, q));
    if (q != std::string_view::npos) fr.query = std::string(target.substr(q + 1));
    for (const auto& [k, v] : req.headers) fr.headers.emplace_back(lower(k), v);
    fr.body = req.body;
    fr.remotePort = req.remote_port;
    {
      // The request is recorded before dispatch, so it counts even when its handler blocks or its
      // answer is cut off.
      std::lock_guard<std::mutex> lock(mu_);
      requests_.push_back(fr);
    }
    FakeReply reply = dispatch(fr);
    // The result of sleep is ignored: after Stop the wait ends early and the reply is still
    // written.
    if (reply.delay.count() > 0) sleep(reply.delay);

    res.status = reply.status;
    for (const auto& [k, v] : reply.headers) res.set_header(k, v);
    if (!reply.generatedSize && !reply.dropAfter && !reply.chunked) {
      res.set_content(reply.body, reply.contentType.c_str());
      return;
    }
    auto fill = reply.fill ? reply.fill : patternFill;
    // The body is held by shared_ptr because the provider, copied into the response, runs after
    // this handler has returned.
    auto body = std::make_shared<std::string>(std::move(reply.body));
    std::size_t size = reply.generatedSize ? *reply.generatedSize : body->size();
    bool generated = reply.generatedSize.has_value();
    std::optional<std::size_t> dropAfter = reply.dropAfter;
    auto provide = [fill, body, generated, dropAfter, size](std::size_t offset, std::size_t length,
                                                            httplib::DataSink& sink) {
      // Returning false stops the response at that point, short of the declared length.
      if (dropAfter && offset >= *dropAfter) return false;
      // Each piece is at most 64 KiB and never crosses dropAfter. With size 100000 and dropAfter
      // 70000, offset 0 sends 65536 bytes, offset 65536 sends 4464, and offset 70000 returns
      // false.
      std::size_t n = std::min<std::size_t>({length, size - offset, 64 * 1024});
      if (dropAfter) n = std::min(n, *dropAfter - offset);
      std::string chunk;
      if (generated) {
        chunk.resize(n);
        fill(offset, chunk.data(), n);
      } else {
        chunk = body->substr(offset, n);
      }
      return sink.write(chunk.data(), chunk.size());
    };
    if (!reply.chunked) {
      res.set_content_provider(size, reply.contentType, provide);
      return;
    }
    // With dropAfter below size, provide returns false before offset reaches size, so done() is
    // never sent.
    res.set_chunked_content_provider(reply.contentType, [provide, size](std::size_t offset, httplib::DataSink& sink) {
      if (offset >= size) {
        sink.done();
        return true;
      }
      return provide(offset, size - offset, sink);
    });
  };
  // Every path matches at the httplib level. Routing by exact path happens in dispatch, so
  // unrouted paths get its 404 and are still recorded.
  const char* any = ".*";
  server_->Get(any, handler);
  server_->Post(any, handler);
  server_->Put(any, handler);
  server_->Patch(any, handler);
  server_->Delete(any, handler);
  server_->Options(any, handler);

  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) {
    std::fprintf(stderr, "fake service: cannot listen on 127.0.0.1\n");
    std::abort();
  }
  thread_ = std::thread([this] {
    ThreadOutsideTheTest = true;
    server_->listen_after_bind();
  });
  // stop() before the accept loop runs would be lost.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeService::~FakeService() { Stop(); }

std::string FakeService::URL(std::string_view host) const {
  return "https://" + std::string(host) + ":" + std::to_string(port_);
}

void FakeService::Handle(std::string method, std::string path, FakeHandler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  routes_[{std::move(method), std::move(path)}] = std::move(handler);
}

void FakeService::Answer(std::string method, std::string path, FakeReply reply) {
  Handle(std::move(method), std::move(path), [reply](const FakeRequest&) { return reply; });
}

std::vector<FakeRequest> FakeService::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

std::size_t FakeService::Count(std::string_view path) const {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<std::size_t>(
      std::count_if(requests_.begin(), requests_.end(), [&](const FakeRequest& r) { return r.path == path; }));
}

void FakeService::ClearRequests() {
  std::lock_guard<std::mutex> lock(mu_);
  requests_.clear();
}

bool FakeService::WaitUntilIdle(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(connectionsMu_);
  // Returns false when limit passes while connections are still counted.
  return connectionsCv_.wait_for(lock, limit, [this] { return connections_ == 0; });
}

void FakeService::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return;
    stopping_ = true;
  }
  // Wakes handlers sleeping on a delay, so their threads finish instead of holding up stop and the
  // join.
  stopCv_.notify_all();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

FakeReply FakeService::dispatch(const FakeRequest& req) {
  FakeHandler h;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The handler is copied out and called after the lock is released. This lets handlers call
    // Handle or Requests without deadlock, and a slow handler does not hold up other connections.
    auto it = routes_.find({req.method, req.path});
    if (it != routes_.end()) h = it->second;
  }
  if (!h) return FakeReply::JSON(404, R"({"error":"not found"})");
  return h(req);
}

bool FakeService::sleep(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> lock(mu_);
  // wait_for with a predicate answers true once stopping_ is set, so this returns false on stop
  // and true when the whole delay passed.
  return !stopCv_.wait_for(lock, d, [this] { return stopping_; });
}

}  // namespace calvimere::testing
