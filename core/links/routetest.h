// The route test: how long a plain TCP connection from this computer to each location's servers takes, every entry
// measured at once; and `connectMs`, the one connect-time measurement (the VPN Gate catalog uses it as well).
//
//   core::ConnectTime t = core::connectMs(ctx, "203.0.113.7", 443, std::chrono::seconds(4));
//   if (t.ok) show(t.ms);
//   std::vector<LocationPing> pings = core::measureLocations(ctx, locations, msgMu, std::chrono::seconds(4));
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "core/links/servers.h"

namespace calvimere::core {

// The answer time of one location.
struct LocationPing {
  std::string Name;     // "name"
  std::int64_t Ms = -1;  // "ms": shortest connect time in whole milliseconds; -1 when nothing answered

  friend bool operator==(const LocationPing&, const LocationPing&) = default;
};

base::json::Value toJSON(const LocationPing& p);

struct ConnectTime {
  std::int64_t ms = 0;  // whole milliseconds from the start to after the close
  bool ok = false;      // the connection was made
};

// Name look-up: the addresses to try for `host`, in order.
using Resolver = std::function<base::Result<std::vector<sockaddr_storage>>(const std::string& host, int port)>;
// getaddrinfo for TCP.
Resolver systemResolver();

// Opens a TCP connection to `host` (an IPv6 address without brackets) and `port`, closes it at once without sending,
// and tells how long that took. The look-up of a host name counts toward `limit` and toward the time; it runs on a
// thread of its own because getaddrinfo cannot be cancelled, so `resolve` must not refer to anything that may end
// before it returns. The context ends the attempt too.
ConnectTime connectMs(const base::Context& ctx, std::string_view host, std::int64_t port,
                      std::chrono::milliseconds limit, const Resolver& resolve = systemResolver());

// How the route test measures one entry; connectMs with the system resolver unless a test says otherwise.
using Measure = std::function<ConnectTime(const base::Context&, const std::string& host, std::int64_t port,
                                          std::chrono::milliseconds limit)>;

// One LocationPing per location, in order. Every entry that is not Hysteria 2 is measured at once on a task of its
// own with `limit`; each success is recorded under `recordMu` (the core's message-check lock) and the shortest time
// of a location wins. Returns after every task has ended.
std::vector<LocationPing> measureLocations(const base::Context& ctx, const std::vector<OwnServer>& locations,
                                           std::mutex& recordMu, std::chrono::milliseconds limit,
                                           const Measure& measure = {});

}  // namespace calvimere::core
