/*
 * Measures TCP connect times. connectMs turns an address text directly into a socket address; any
 * other host is resolved on a detached thread, bounded by the attempt's context. It then tries
 * each address in turn with a non-blocking connect, polled in slices, and reports the time of the
 * first success. measureLocations starts one thread per entry that is not Hysteria 2. Each thread
 * calls the measure function and keeps the smallest success per location under the caller's mutex.
 * All threads are joined before the function returns.
 */
#include "core/links/routetest.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include "base/netaddr.h"
#include "base/oserror.h"

namespace calvimere::core {

namespace {

using Clock = std::chrono::steady_clock;
// How often waits look at the context, which has no descriptor to poll.
constexpr auto kSlice = std::chrono::milliseconds(20);

std::optional<sockaddr_storage> numericAddress(const std::string& host, int port) {
  const auto a = base::parseIP(host);
  // A zone names an interface, which the resolver turns into the scope.
  if (!a || !a->zone.empty()) return std::nullopt;
  sockaddr_storage ss{};
  if (!a->v6) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(port));
    std::memcpy(&v4->sin_addr, a->bytes.data(), sizeof v4->sin_addr);
    return ss;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  v6->sin6_family = AF_INET6;
  v6->sin6_port = htons(static_cast<std::uint16_t>(port));
  std::memcpy(&v6->sin6_addr, a->bytes.data(), sizeof v6->sin6_addr);
  return ss;
}

// Shared through a shared_ptr by the waiting caller and the look-up thread, so whichever finishes
// last frees it. mu guards done and result.
struct Lookup {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::optional<base::Result<std::vector<sockaddr_storage>>> result;
};

// Runs the look-up on a detached thread and waits for it only as long as the attempt lasts; an abandoned look-up
// finishes on its own and frees its state.
std::optional<std::vector<sockaddr_storage>> resolveWithin(const base::Context& attempt, const std::string& host,
                                                           int port, const Resolver& resolve) {
  auto state = std::make_shared<Lookup>();
  try {
    std::thread([state, resolve, host, port] {
      auto r = resolve(host, port);
      std::lock_guard lk(state->mu);
      state->result.emplace(std::move(r));
      state->done = true;
      state->cv.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    // If no thread can be started, the host counts as not found.
    return std::nullopt;
  }
  std::unique_lock lk(state->mu);
  while (!state->done) {
    // The context is checked before each wait of at most kSlice. A cancel or timeout is therefore
    // noticed within about 20 ms, even while the look-up thread keeps running.
    if (attempt.Done()) return std::nullopt;
    state->cv.wait_for(lk, kSlice);
  }
  // A resolver error is reported as nullopt, the same as a timeout.
  if (!*state->result) return std::nullopt;
  return std::move(**state->result);
}

socklen_t addrLen(const sockaddr_storage& ss) {
  return ss.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

// One non-blocking connect, waited for until the attempt ends.
bool connectOne(const base::Context& attempt, const sockaddr_storage& addr) {
  const int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = false;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), addrLen(addr)) == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    while (!attempt.Done()) {
      auto wait = kSlice;
      if (auto rest = attempt.Remaining()) {
        // Each poll waits the shorter of kSlice and the attempt's remaining time, rounded up to
        // whole milliseconds. With 7.3 ms left the wait is 8 ms rather than 7; a sub-millisecond
        // remainder never truncates to a zero-length poll.
        wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(*rest));
      }
      pollfd p{.fd = fd, .events = POLLOUT, .revents = 0};
      const int n = ::poll(&p, 1, static_cast<int>(wait.count()));
      // EINTR just repeats the wait; any other poll error ends the attempt as a failure.
      if (n < 0 && errno != EINTR) break;
      if (n > 0) {
        int err = 0;
        socklen_t len = sizeof err;
        // Writability only means the connect has finished. SO_ERROR tells whether it succeeded or
        // was refused.
        ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
        break;
      }
    }
  }
  ::close(fd);
  return ok;
}

}  // namespace

base::json::Value toJSON(const LocationPing& p) {
  base::json::Value v = base::json::Value::object();
  v["name"] = p.Name;
  v["ms"] = p.Ms;
  return v;
}

Resolver systemResolver() {
  return [](const std::string& host, int port) -> base::Result<std::vector<sockaddr_storage>> {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    const std::string service = std::to_string(port);
    if (const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res); rc != 0) {
      return base::Error::New("lookup " + host + ": " + ::gai_strerror(rc));
    }
    std::vector<sockaddr_storage> out;
    for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
      // Entries too large for sockaddr_storage are skipped rather than truncated.
      if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
      sockaddr_storage ss{};
      std::memcpy(&ss, ai->ai_addr, ai->ai_addrlen);
      out.push_back(ss);
    }
    ::freeaddrinfo(res);
    return out;
  };
}

ConnectTime connectMs(const base::Context& ctx, std::string_view host, std::int64_t port,
                      std::chrono::milliseconds limit, const Resolver& resolve) {
  // The clock starts before validation and look-up, so name resolution and failed earlier
  // addresses count toward ms.
  const auto start = Clock::now();
  // For a bad port or empty host, the default ConnectTime is returned: ms 0 and ok false.
  if (port < 1 || port > 65535 || host.empty()) return {};
  const base::Context attempt = ctx.WithTimeout(limit);
  const std::string h(host);
  std::vector<sockaddr_storage> addrs;
  if (auto numeric = numericAddress(h, static_cast<int>(port))) {
    addrs.push_back(*numeric);
  } else {
    auto found = resolveWithin(attempt, h, static_cast<int>(port), resolve);
    if (!found) return {};
    addrs = std::move(*found);
  }
  for (const sockaddr_storage& a : addrs) {
    // Addresses are tried in resolver order. Once the attempt's deadline or the caller's context
    // ends, the remaining addresses are skipped.
    if (attempt.Done()) break;
    if (connectOne(attempt, a)) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
      return {.ms = ms, .ok = true};
    }
  }
  return {};
}

std::vector<LocationPing> measureLocations(const base::Context& ctx, const std::vector<OwnServer>& locations,
                                           std::mutex& recordMu, std::chrono::milliseconds limit,
                                           const Measure& measure) {
  std::vector<LocationPing> out;
  out.reserve(locations.size());
  // Pre-filled with -1, so a location with only Hysteria 2 entries, or none that answered, reports
  // -1.
  for (const OwnServer& l : locations) out.push_back({.Name = l.Name, .Ms = -1});

  const Measure m = measure ? measure : Measure([](const base::Context& c, const std::string& h, std::int64_t p,
                                                   std::chrono::milliseconds lim) { return connectMs(c, h, p, lim); });
  std::vector<std::thread> tasks;
  for (std::size_t i = 0; i < locations.size(); ++i) {
    for (const ServerEntry& e : locations[i].Entries) {
      if (e.Protocol == ProtocolHysteria2) continue;  // no TCP service to measure
      // The task captures out, ctx, m, limit and recordMu by reference. This is valid only because
      // every thread is joined before the function returns.
      auto task = [&, i, host = e.Host, port = e.Port] {
        const ConnectTime t = m(ctx, host, port, limit);
        if (!t.ok) return;
        std::lock_guard lk(recordMu);
        // The first success sets Ms; later ones replace it only when faster. For example, 80 then
        // 35 leaves 35.
        if (out[i].Ms < 0 || t.ms < out[i].Ms) out[i].Ms = t.ms;
      };
      try {
        tasks.emplace_back(task);
      } catch (const std::system_error&) {
        task();  // out of threads: measure this one here rather than not at all
      }
    }
  }
  for (std::thread& t : tasks) t.join();
  return out;
}

}  // namespace calvimere::core
