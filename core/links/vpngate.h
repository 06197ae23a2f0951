// The catalog of public VPN Gate relay servers: the service's server table is downloaded, the OpenVPN profile of
// each row read, the TCP servers measured from this computer, and the best server of every country kept as a
// ready-to-use OpenVPN entry in "catalog.json", which serves until it is older than the caller allows.
//
//   core::catalogStore cat(dataDir + "/catalog.json", [&] { return core.AppConfig().VPNGateAPI; });
//   core::CatalogAnswer a = cat.Refresh(ctx, std::chrono::hours(6));   // the stored one while young enough
//   if (!a.result) show(a.result.error().text());                      // a.catalog is answered all the same
//   for (const core::Country& c : a.catalog.Countries) use(c.Entry);
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "calvimere/build_settings.h"
#include "core/links/routetest.h"
#include "core/links/sharelink.h"

namespace calvimere::core {

// One country of the catalog: its chosen server as a connectable entry.
struct Country {
  std::string Code;             // "code"
  std::string Name;             // "name": of the chosen server's row
  std::int64_t ServerCount = 0;  // "serverCount": servers that passed the connect-time filter
  std::int64_t PingMs = 0;       // "pingMs": connect time of the chosen server; -1 when it has none
  ServerEntry Entry;             // "entry"

  friend bool operator==(const Country&, const Country&) = default;
};

// The content of "catalog.json". An empty catalog has no countries and UpdatedAt 0.
struct Catalog {
  std::vector<Country> Countries;  // "countries", in rank order
  std::int64_t UpdatedAt = 0;      // "updatedAt": milliseconds since 1970-01-01 00:00 UTC

  // Time elapsed since UpdatedAt at `now`; negative when UpdatedAt lies in the future.
  std::chrono::milliseconds Age(std::chrono::system_clock::time_point now = std::chrono::system_clock::now()) const;

  friend bool operator==(const Catalog&, const Catalog&) = default;
};

// Compact JSON, keys in declared order.
std::string encodeCatalog(const Catalog& c);
// Not JSON or not an object: the empty catalog. A value of the wrong kind leaves only its field empty.
Catalog decodeCatalog(std::string_view text);
// The same for one decoded document.
Catalog catalogOf(const base::json::Value& v);

// A catalog with the outcome of its refresh; the catalog is answered even with an error.
struct CatalogAnswer {
  Catalog catalog;
  base::Result<void> result = base::Ok();
};

// One usable row of the server table, kept only during a refresh.
struct vpnGateServer {
  std::string countryCode;
  std::string countryName;
  std::int64_t score = 0;  // higher ranks first
  OpenVPNRemote remote;
  std::string ca, cert, key;  // trimmed texts between the profile's tags
  std::string cipher, auth;

  friend bool operator==(const vpnGateServer&, const vpnGateServer&) = default;
};

// The longest table line read (line feed included); a longer one ends the reading.
inline constexpr std::size_t vpnGateMaxLine = std::size_t{16} << 20;

// The usable rows of the table, in table order; rows failing any test are skipped silently.
std::vector<vpnGateServer> parseVPNGate(std::string_view table, std::size_t maxLine = vpnGateMaxLine);
// The arguments of the first profile line that is `name` followed by a blank; empty when there is none.
std::vector<std::string> directive(std::string_view profile, std::string_view name);
// The trimmed text between the first <name> and the first </name> after it; empty when either is missing.
std::string block(std::string_view profile, std::string_view name);

using ConnectTimes = std::map<OpenVPNRemote, std::int64_t>;

struct measureOptions {
  std::chrono::milliseconds attemptLimit{2000};  // one of the two connect attempts per remote
  std::size_t slots = 32;                        // remotes measured at the same time
  Measure measure;                               // empty: connectMs
};

// Connect times of the distinct TCP remotes (the shorter of two attempts); only remotes that answered are present.
// Returns after every measurement has ended.
ConnectTimes measureVPNGate(const base::Context& ctx, const std::vector<vpnGateServer>& servers,
                            const measureOptions& options = {});

// The shared sign-in that the relay service publishes for all users of its servers.
struct vpnGateLogin {
  std::string username = std::string(build::vpnGateUsername);
  std::string password = std::string(build::vpnGatePassword);
};

// The best server of every country as an entry, countries ranked by connect time, then by score.
std::vector<Country> vpnGateCountries(const std::vector<vpnGateServer>& servers, const ConnectTimes& times,
                                      const vpnGateLogin& login = {});

struct catalogOptions {
  std::chrono::milliseconds downloadLimit{45000};
  std::size_t bodyCap = std::size_t{64} << 20;  // bytes of the table read; the rest is ignored
  std::size_t maxLine = vpnGateMaxLine;
  measureOptions measure;
  vpnGateLogin login;
  // Test hook: the CA file the download trusts instead of the system's roots.
  std::string caFile;
  // The clock of UpdatedAt and of the age rule; empty: system_clock.
  std::function<std::chrono::system_clock::time_point()> wallClock;
};

// Downloads the table at `url` within 45 seconds (options.downloadLimit) and at most options.bodyCap bytes.
base::Result<std::string> downloadVPNGate(const base::Context& ctx, const std::string& url,
                                          const catalogOptions& options = {});

// The owner of "catalog.json".
class catalogStore {
 public:
  // `apiURL` answers the table's address at each refresh; empty: the built-in default address.
  catalogStore(std::string path, std::function<std::string()> apiURL, catalogOptions options = {});
  catalogStore(const catalogStore&) = delete;
  catalogStore& operator=(const catalogStore&) = delete;

  // The stored catalog; missing, unreadable or not JSON: empty. Takes no lock (the file is only replaced whole).
  // For showing only: a refresh reads the file again and fails when it cannot.
  Catalog Load() const;
  // The stored catalog while it has a country and is younger than `maxAge`; else a new one from the network,
  // stored when it has a country. One refresh at a time. A stored catalog that could not be read is the refresh's
  // error (with an empty catalog), and nothing is written.
  CatalogAnswer Refresh(const base::Context& ctx, std::chrono::milliseconds maxAge);

  const std::string& path() const { return path_; }

 private:
  std::chrono::system_clock::time_point now() const;

  const std::string path_;
  const std::function<std::string()> apiURL_;
  const catalogOptions options_;
  std::mutex mu_;  // serialises refreshes; taken before the server list's read/write lock (apiURL reads it)
};

}  // namespace calvimere::core
