/*
 * Builds the ordered list of account endpoints from the server list in force, keeps one HTTP
 * client per pin, and sends requests either at one endpoint (doAt) or across all endpoints in
 * order (open). open asks endpoints() for a fresh list on every call and tries doAt on each
 * endpoint in turn. On the first answer it stores that endpoint's base URL in preferred_, and the
 * next endpoints() call moves that address to the front. mu_ guards preferred_ and clients_ and is
 * held only for short reads and writes, never while the list holder is called, a client is built
 * or a request runs.
 */
#include "core/service/account_client.h"

#include <algorithm>
#include <set>

#include "core/links/servers.h"
#include "core/service/serverlist_holder.h"

namespace calvimere::core {

accountClient::accountClient(serverList& list, std::string userAgent, accountClientOptions options)
    : list_(list), userAgent_(std::move(userAgent)), options_(std::move(options)) {}

std::vector<endpoint> accountClient::endpoints() const {
  // The holder's lock is taken and released before mu_.
  const std::shared_ptr<const ServerListData> current = list_.Current();
  auto servers = list_.Servers();

  std::vector<endpoint> out;
  // taken holds every URL already added, so each URL keeps only its first place: a repeated API
  // address, or a location whose derived URL matches an earlier one, adds nothing.
  std::set<std::string, std::less<>> taken;
  for (const APIServer& api : current->API) {
    if (taken.insert(api.URL).second) out.push_back({api.URL, api.Pin});
  }
  // Each location gives at most one endpoint: its first entry that is Hysteria 2 and carries a
  // pin. Entries of other protocols, or without a pin, are skipped.
  for (const OwnServer& location : *servers) {
    auto it = std::find_if(location.Entries.begin(), location.Entries.end(), [](const ServerEntry& e) {
      return e.Protocol == ProtocolHysteria2 && !e.PinSHA256.empty();
    });
    if (it == location.Entries.end()) continue;
    std::string url = endpointFor(*it);
    if (taken.insert(url).second) out.push_back({std::move(url), it->PinSHA256});
  }

  std::string preferred;
  {
    std::lock_guard<std::mutex> lock(mu_);
    preferred = preferred_;
  }
  // Index 0 is already in front, so the search starts at 1. The rotate brings element i to the
  // front and shifts 0..i-1 back by one: [a,b,c,d] with c preferred becomes [c,a,b,d]. A preferred
  // address no longer in the list changes nothing.
  for (std::size_t i = 1; i < out.size(); i++) {
    if (out[i].baseURL == preferred) {
      std::rotate(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(i),
                  out.begin() + static_cast<std::ptrdiff_t>(i) + 1);
      break;
    }
  }
  return out;
}

// Clients are keyed by pin alone and baseURL is unused, so endpoints that share a pin share one
// client. The empty pin is one more key.
std::shared_ptr<HTTPClient> accountClient::client(std::string_view /*baseURL*/, std::string_view pin) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = clients_.find(pin);
    if (it != clients_.end()) return it->second;
  }
  // Made outside mu_ (its set-up may take the library's own once-lock); a client made meanwhile by another task wins.
  HTTPClientOptions o;
  o.pin = std::string(pin);
  // Only unpinned clients get the CA file; a pinned client is built with no CA file.
  if (pin.empty()) o.caFile = options_.caFile;
  o.connectTimeout = options_.connectTimeout;
  o.handshakeTimeout = options_.handshakeTimeout;
  o.requireServerName = true;
  o.followRedirects = false;
  o.environmentProxy = false;
  o.maxIdlePerHost = 2;
  o.idleTimeout = std::chrono::seconds(30);
  auto made = std::make_shared<HTTPClient>(std::move(o));
  std::lock_guard<std::mutex> lock(mu_);
  return clients_.emplace(std::string(pin), std::move(made)).first->second;
}

base::Result<HTTPResponse> accountClient::doAt(const base::Context& ctx, std::string_view baseURL,
                                               std::string_view pin, std::string_view method, std::string_view path,
                                               std::string_view token, const std::optional<std::string>& body) {
  HTTPRequest req;
  req.method = std::string(method);
  req.url = std::string(baseURL) + std::string(path);
  req.headers.emplace_back("Accept", "application/json");
  req.headers.emplace_back("User-Agent", userAgent_);
  if (body) req.headers.emplace_back("Content-Type", "application/json");
  if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + std::string(token));
  req.body = body;
  return client(baseURL, pin)->Do(ctx, req);
}

base::Result<HTTPResponse> accountClient::open(const base::Context& ctx, std::string_view method,
                                               std::string_view path, std::string_view token,
                                               const std::optional<std::string>& body) {
  // Starting from errCouldNotReach means an empty endpoint list returns that error without sending
  // any request.
  base::Error last = errCouldNotReach;
  for (const endpoint& ep : endpoints()) {
    auto r = doAt(ctx, ep.baseURL, ep.pin, method, path, token, body);
    if (r) {
      std::lock_guard<std::mutex> lock(mu_);
      // Only a successful exchange updates preferred_, so the next endpoints() call puts this
      // address first.
      preferred_ = ep.baseURL;
      return r;
    }
    last = r.error();
    // open moves on only after a connection failure while the context still runs. Any other
    // failure, or a spent context, returns that error as it is.
    if (!last.Has(dialFailed) || ctx.Done()) break;
  }
  return last;
}

// Returns a copy taken under mu_, because open may write preferred_ from another thread.
std::string accountClient::preferred() const {
  std::lock_guard<std::mutex> lock(mu_);
  return preferred_;
}

}  // namespace calvimere::core
