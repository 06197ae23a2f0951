/*
 * Turns a decrypted payload into ServerListData. `read` tries the simdjson reader first and falls
 * back to the plain reader only when simdjson leaves the text undecided. Both readers fill
 * payload::Members and pass them to `listOf`, which refuses a list without a usable link and
 * cleans everything else. `readAPI` is shared, so "api" follows one set of field rules whichever
 * reader found it.
 */
#include "core/serverlist/serverlist_payload.h"

#include <algorithm>

#include "core/serverlist/routinglists.h"
#include "core/serverlist/serverlist_plain.h"
#include "core/serverlist/serverlist_fast.h"
#include "core/links/servers.h"

namespace calvimere::core {

namespace json = base::json;

namespace payload {

bool readAPI(const json::Value& v, std::vector<APIServer>& out) {
  if (!v.is_array()) return false;
  for (const auto& item : v) {
    APIServer a;
    if (!item.is_null()) {
      json::Fields f(item);
      f.Text("url", a.URL).Text("pin", a.Pin);
      if (!f.ok()) return false;
    }
    out.push_back(std::move(a));
  }
  return true;
}

namespace {

std::vector<APIServer> acceptedAPI(const std::vector<APIServer>& received) {
  std::vector<APIServer> out;
  for (const auto& a : received) {
    std::string_view url = a.URL;
    while (!url.empty() && url.back() == '/') url.remove_suffix(1);
    if (url.substr(0, 8) != "https://") continue;
    if (a.Pin.empty() && hostIsIP(url)) continue;
    out.push_back(APIServer{std::string(url), a.Pin});
  }
  return out;
}

// An absent list stays absent, so the built-in one replaces it later; a present list, even an
// empty one, goes through `clean`.
std::optional<std::vector<std::string>> cleaned(const std::optional<std::vector<std::string_view>>& in,
                                                std::vector<std::string> (*clean)(std::span<const std::string_view>)) {
  if (!in) return std::nullopt;
  return clean(*in);
}

}  // namespace

std::optional<ServerListData> listOf(Members m) {
  // Usable when one link makes a location.
  if (std::none_of(m.links.begin(), m.links.end(), [](const std::string& l) { return ReadLink(l).ok(); })) {
    return std::nullopt;
  }
  ServerListData list;
  list.Version = m.version;
  list.API = acceptedAPI(m.api);
  list.Links = std::move(m.links);
  list.Routing.VPNDomains = cleaned(m.vpnDomains, cleanDomains);
  list.Routing.VPNIPs = cleaned(m.vpnIPs, cleanCIDRs);
  list.Routing.DirectDomains = cleaned(m.directDomains, cleanDomains);
  list.Config = cleanAppConfig(m.config);
  return list;
}

// A decided simdjson answer is final, refusal included; the plain reader runs only on undecided
// text.
std::optional<ServerListData> read(std::string_view text, bool padded) {
  fast::Reading<ServerListData> f = fast::readPayload(text, padded);
  if (f.decided) return std::move(f.value);
  return readServerListPayloadPlain(text);
}

}  // namespace payload

namespace {

// The views point into the caller's strings, which must outlive the Members until listOf has
// copied them.
std::optional<std::vector<std::string_view>> viewsOf(const std::optional<std::vector<std::string>>& in) {
  if (!in) return std::nullopt;
  return std::vector<std::string_view>(in->begin(), in->end());
}

}  // namespace

std::optional<ServerListData> readServerListPayloadPlain(std::string_view plaintext) {
  auto doc = json::Parse(plaintext);
  // No memory to decode with says nothing of the bytes: it is no damaged list.
  if (!doc && doc.error().Has(json::outOfMemory)) throw std::bad_alloc();
  // A parse failure for any other reason, or a root that is not an object, refuses the list.
  if (!doc || !doc->value().is_object()) return std::nullopt;
  json::Fields f(*doc);
  std::optional<std::int64_t> version;
  payload::Members m;
  // An absent or null version refuses the list, as does "links" that is not a list of texts.
  f.Int("version", version).Texts("links", m.links);
  if (!f.ok() || !version) return std::nullopt;
  m.version = *version;

  // Kept alive until listOf returns, because m's routing views point into it.
  RoutingLists routing;
  if (const json::Value* v = f.Get("api"); v && !payload::readAPI(*v, m.api)) return std::nullopt;
  if (const json::Value* v = f.Get("routing")) {
    json::Fields r(*v);
    r.Texts("vpnDomains", routing.VPNDomains).Texts("vpnIPs", routing.VPNIPs).Texts("directDomains",
                                                                                  routing.DirectDomains);
    if (!r.ok()) return std::nullopt;
  }
  if (const json::Value* v = f.Get("config"); v && !readAppConfig(*v, m.config)) return std::nullopt;
  m.vpnDomains = viewsOf(routing.VPNDomains);
  m.vpnIPs = viewsOf(routing.VPNIPs);
  m.directDomains = viewsOf(routing.DirectDomains);
  return payload::listOf(std::move(m));
}

// Unpadded, because nothing guarantees readable bytes after a caller's text.
std::optional<ServerListData> readServerListPayload(std::string_view plaintext) {
  return payload::read(plaintext, false);
}

}  // namespace calvimere::core
