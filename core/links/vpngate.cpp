#include "core/links/vpngate.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "base/files.h"
#include "base/oserror.h"
#include "base/tasks.h"
#include "core/http/http_client.h"
#include "core/state/store.h"

namespace calvimere::core {

namespace {

constexpr std::size_t kMaxRemotes = 5;

std::int64_t saturatingSub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out)) {
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

std::int64_t unixMs(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// A missing time sorts after every measured one.
std::int64_t sortKey(std::optional<std::int64_t> ms) { return ms.value_or(std::numeric_limits<std::int64_t>::max()); }

struct ranked {
  Country country;
  const vpnGateServer* best = nullptr;
};

}  // namespace

std::chrono::milliseconds Catalog::Age(std::chrono::system_clock::time_point now) const {
  return std::chrono::milliseconds(saturatingSub(unixMs(now), UpdatedAt));
}

std::string encodeCatalog(const Catalog& c) {
  base::json::Value countries = base::json::Value::array();
  for (const Country& k : c.Countries) {
    base::json::Value o = base::json::Value::object();
    o["code"] = k.Code;
    o["name"] = k.Name;
    o["serverCount"] = k.ServerCount;
    o["pingMs"] = k.PingMs;
    o["entry"] = ServerEntryToJSON(k.Entry);
    countries.push_back(std::move(o));
  }
  base::json::Value v = base::json::Value::object();
  v["countries"] = std::move(countries);
  v["updatedAt"] = c.UpdatedAt;
  return base::json::Write(v);
}

Catalog decodeCatalog(std::string_view text) {
  auto v = base::json::Parse(text);
  if (!v) return {};
  return catalogOf(*v);
}

Catalog catalogOf(const base::json::Value& v) {
  Catalog c;
  if (!v.is_object()) return c;
  // Each field is read on its own: one of the wrong kind stays empty and the rest is kept.
  base::json::Fields f(v);
  f.Int("updatedAt", c.UpdatedAt);
  if (const auto* list = f.Get("countries"); list != nullptr && list->is_array()) {
    for (const auto& item : *list) {
      if (!item.is_object()) continue;
      Country k;
      base::json::Fields cf(item);
      cf.Text("code", k.Code).Text("name", k.Name).Int("serverCount", k.ServerCount).Int("pingMs", k.PingMs);
      if (const auto* entry = cf.Get("entry")) k.Entry = ServerEntryFromJSON(*entry);
      c.Countries.push_back(std::move(k));
    }
  }
  return c;
}

ConnectTimes measureVPNGate(const base::Context& ctx, const std::vector<vpnGateServer>& servers,
                            const measureOptions& options) {
  std::vector<OpenVPNRemote> remotes;
  std::set<OpenVPNRemote> seen;
  for (const vpnGateServer& s : servers) {
    if (s.remote.Network == "tcp" && seen.insert(s.remote).second) remotes.push_back(s.remote);
  }

  const Measure m = options.measure ? options.measure
                                    : Measure([](const base::Context& c, const std::string& h, std::int64_t p,
                                                 std::chrono::milliseconds lim) { return connectMs(c, h, p, lim); });
  ConnectTimes times;
  std::mutex timesMu;
  // One worker per slot takes the remotes in turn: at most `slots` are measured at once, as with one waiting task
  // per remote, without a thread for each of the thousands of rows a table may hold.
  std::atomic<std::size_t> next{0};
  auto worker = [&] {
    for (std::size_t i = next++; i < remotes.size(); i = next++) {
      const OpenVPNRemote& r = remotes[i];
      std::optional<std::int64_t> best;
      for (int attempt = 0; attempt < 2; ++attempt) {
        const ConnectTime t = m(ctx, r.Host, r.Port, options.attemptLimit);
        if (t.ok && (!best || t.ms < *best)) best = t.ms;
      }
      if (best) {
        std::lock_guard lk(timesMu);
        times[r] = *best;
      }
    }
  };
  const std::size_t workers = std::min(std::max<std::size_t>(options.slots, 1), remotes.size());
  std::vector<std::thread> tasks;
  tasks.reserve(workers);
  for (std::size_t w = 0; w < workers; ++w) {
    auto t = base::StartThread(worker);
    if (!t) break;  // out of threads or memory: the workers already running share the rest
    tasks.push_back(std::move(*t));
  }
  if (tasks.empty()) worker();
  for (std::thread& t : tasks) t.join();
  return times;
}

std::vector<Country> vpnGateCountries(const std::vector<vpnGateServer>& servers, const ConnectTimes& times,
                                      const vpnGateLogin& login) {
  auto timeOf = [&](const vpnGateServer& s) -> std::optional<std::int64_t> {
    const auto it = times.find(s.remote);
    if (it == times.end()) return std::nullopt;
    return it->second;
  };

  // Countries in order of first appearance, each with the servers that pass the filter. When nothing answered at
  // all, no TCP server is dropped: the table is all there is to go by.
  std::vector<std::pair<std::string, std::vector<const vpnGateServer*>>> groups;
  std::unordered_map<std::string, std::size_t> index;
  for (const vpnGateServer& s : servers) {
    if (!times.empty() && s.remote.Network == "tcp" && !timeOf(s)) continue;
    auto [it, added] = index.try_emplace(s.countryCode, groups.size());
    if (added) groups.emplace_back(s.countryCode, std::vector<const vpnGateServer*>{});
    groups[it->second].second.push_back(&s);
  }

  std::vector<ranked> countries;
  countries.reserve(groups.size());
  for (auto& [code, list] : groups) {
    std::stable_sort(list.begin(), list.end(), [&](const vpnGateServer* a, const vpnGateServer* b) {
      const std::int64_t ta = sortKey(timeOf(*a));
      const std::int64_t tb = sortKey(timeOf(*b));
      if (ta != tb) return ta < tb;
      return a->score > b->score;
    });
    const vpnGateServer& best = *list.front();

    ServerEntry e;
    e.ID = newID();
    e.Name = best.countryName;
    e.Tier = std::string(TierFree);
    e.Protocol = std::string(ProtocolOpenVPN);
    e.Host = best.remote.Host;
    e.Port = best.remote.Port;
    e.Source = "vpngate";
    e.CountryCode = code;
    const std::optional<std::int64_t> ping = timeOf(best);
    e.PingMs = ping.value_or(0);
    // Remotes that share the chosen server's certificates and key can stand in for it; the chosen one comes first.
    for (const vpnGateServer* s : list) {
      if (e.Remotes.size() == kMaxRemotes) break;
      if (s->ca == best.ca && s->cert == best.cert && s->key == best.key) e.Remotes.push_back(s->remote);
    }
    e.CACertificate = best.ca;
    e.ClientCertificate = best.cert;
    e.ClientKey = best.key;
    e.Cipher = best.cipher;
    e.Auth = best.auth;
    e.Username = login.username;
    e.Password = login.password;

    countries.push_back({.country = {.Code = code,
                                     .Name = best.countryName,
                                     .ServerCount = static_cast<std::int64_t>(list.size()),
                                     .PingMs = ping.value_or(-1),
                                     .Entry = std::move(e)},
                         .best = &best});
  }

  std::stable_sort(countries.begin(), countries.end(), [](const ranked& a, const ranked& b) {
    const auto key = [](const ranked& r) {
      return r.country.PingMs < 0 ? std::numeric_limits<std::int64_t>::max() : r.country.PingMs;
    };
    if (key(a) != key(b)) return key(a) < key(b);
    return a.best->score > b.best->score;
  });
  std::vector<Country> out;
  out.reserve(countries.size());
  for (ranked& r : countries) out.push_back(std::move(r.country));
  return out;
}

base::Result<std::string> downloadVPNGate(const base::Context& ctx, const std::string& url,
                                          const catalogOptions& options) {
  const base::Context limited = ctx.WithTimeout(options.downloadLimit);
  struct endsHere {
    base::Context c;
    ~endsHere() { c.Cancel(); }
  } guard{limited};

  // The ordinary client: verified against the trusted roots, redirects followed, the environment's proxy taken.
  HTTPClientOptions o;
  o.caFile = options.caFile;
  o.followRedirects = true;
  o.environmentProxy = true;
  HTTPClient client(std::move(o));
  HTTPRequest req;
  req.url = url;
  auto res = client.Do(limited, req);
  if (!res) return res.error();
  struct closesBody {
    HTTPBody& b;
    ~closesBody() { b.Close(); }
  } closer{*res->body};
  if (res->status != 200) return base::Error::New("VPN Gate returned HTTP " + std::to_string(res->status));
  // A longer body is cut at the cap without an error.
  BodyRead read = ReadUpTo(*res->body, options.bodyCap);
  if (read.error) return *read.error;
  return std::move(read.data);
}

catalogStore::catalogStore(std::string path, std::function<std::string()> apiURL, catalogOptions options)
    : path_(std::move(path)), apiURL_(std::move(apiURL)), options_(std::move(options)) {}

std::chrono::system_clock::time_point catalogStore::now() const {
  return options_.wallClock ? options_.wallClock() : std::chrono::system_clock::now();
}

namespace {

// The catalog in the file: empty when it is absent or damaged, the failure when it could not be read.
base::Result<Catalog> readCatalog(const std::string& path) {
  auto doc = readDataJSON(path);
  if (!doc) return doc.error();
  if (!*doc) return Catalog{};
  return catalogOf(**doc);
}

}  // namespace

Catalog catalogStore::Load() const {
  auto c = readCatalog(path_);
  return c ? std::move(*c) : Catalog{};
}

CatalogAnswer catalogStore::Refresh(const base::Context& ctx, std::chrono::milliseconds maxAge) {
  std::lock_guard lk(mu_);
  auto read = readCatalog(path_);
  // A stored catalog that could not be read is neither served nor replaced on a guess.
  if (!read) return {.catalog = {}, .result = read.error()};
  Catalog stored = std::move(*read);
  // A time stamp ahead of the clock says nothing of the catalog's age: it counts as stale, not as ever young.
  const std::chrono::milliseconds age = stored.Age(now());
  if (!stored.Countries.empty() && age >= std::chrono::milliseconds(0) && age < maxAge) {
    return {.catalog = std::move(stored)};
  }

  const std::string url = apiURL_ ? apiURL_() : std::string(build::defaultVPNGateAPI);
  auto table = downloadVPNGate(ctx, url, options_);
  if (!table) return {.catalog = std::move(stored), .result = table.error()};

  const std::vector<vpnGateServer> servers = parseVPNGate(*table, options_.maxLine);
  const ConnectTimes times = measureVPNGate(ctx, servers, options_.measure);
  std::vector<Country> countries = vpnGateCountries(servers, times, options_.login);
  if (!countries.empty()) {
    Catalog fresh{.Countries = std::move(countries), .UpdatedAt = unixMs(now())};
    // A catalog that cannot be stored still serves this caller; the next refresh tries again.
    (void)writeFileAtomic(path_, encodeCatalog(fresh));
    return {.catalog = std::move(fresh)};
  }
  if (stored.Countries.empty()) return {.catalog = {}, .result = base::Error::New("No servers are online right now")};
  return {.catalog = std::move(stored)};
}

}  // namespace calvimere::core
