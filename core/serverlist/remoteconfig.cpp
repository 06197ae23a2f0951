/*
 * Checks and completes the remote settings. readAppConfig takes the typed JSON into a record.
 * cleanAppConfig then passes each field through its checker: webURL for test pages, httpsURL for
 * pages and rule sets, ipAddress for DNS servers, supportAddress for the mailbox. A value that is
 * refused becomes empty or absent. WithDefaults later fills whatever is still empty from
 * defaultAppConfig, which is built once from the build settings. webURL checks the characters
 * against RFC 3986 by hand, then leaves the authority to libcurl's parser.
 */
#include "core/serverlist/remoteconfig.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

#include "base/ascii.h"
#include "base/netaddr.h"
#include "base/text.h"
#include "calvimere/build_settings.h"
#include "core/serverlist/email.h"

namespace calvimere::core {

namespace {

// The build settings are handed over as views; this copies them so that page paths can be
// appended.
std::string str(std::string_view s) { return std::string(s); }

bool isAlpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isUnreserved(unsigned char c) {
  return isAlpha(c) || base::ascii::IsDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool isSubDelim(unsigned char c) {
  return c == '!' || c == '$' || c == '&' || c == '\'' || c == '(' || c == ')' || c == '*' || c == '+' || c == ',' ||
         c == ';' || c == '=';
}

// Every character may appear in an RFC 3986 path, query or fragment (pchar, "/" and "?"; "%" only before two hex
// digits). `extra` allows further characters.
bool validChars(std::string_view s, std::string_view extra) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // A "%" must have two hex digits after it. For "%4" at the end of a text of size 2, i + 2 == 2
    // >= 2, so it is refused. After a match the two digits are skipped. Bytes from 0x80 up are
    // neither unreserved nor sub-delims, so any non-ASCII byte is refused.
    if (c == '%') {
      if (i + 2 >= s.size() || !base::ascii::IsHexDigit(s[i + 1]) ||
          !base::ascii::IsHexDigit(s[i + 2])) {
        return false;
      }
      i += 2;
      continue;
    }
    // `extra` widens the set for each caller: ":" inside IPv6 brackets, and ":@/?" in the path,
    // query and fragment. "#" is never in `extra`, so a second "#" is refused.
    if (isUnreserved(c) || isSubDelim(c) || extra.find(static_cast<char>(c)) != std::string_view::npos) continue;
    return false;
  }
  return true;
}

// Frees the handle with curl_url_cleanup on every return path of curlAccepts.
struct CurlURL {
  void operator()(CURLU* h) const { curl_url_cleanup(h); }
};

// libcurl's URL parser decides on the authority (host syntax, IPv6 literal, port range); its normalised form is
// never used.
bool curlAccepts(const std::string& text) {
  // curl_url gives null when it cannot allocate a handle; that refuses the address.
  std::unique_ptr<CURLU, CurlURL> h(curl_url());
  if (!h) return false;
  if (curl_url_set(h.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return false;
  char* host = nullptr;
  // libcurl must report a non-empty host; a parse that leaves none refuses the text.
  if (curl_url_get(h.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || host == nullptr) return false;
  const bool hasHost = host[0] != '\0';
  curl_free(host);
  if (!hasHost) return false;
  // If libcurl can return a user, password or login-options part, the text carried one, so the
  // address is refused.
  for (CURLUPart part : {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS}) {
    char* v = nullptr;
    const CURLUcode rc = curl_url_get(h.get(), part, &v, 0);
    curl_free(v);
    if (rc == CURLUE_OK) return false;
  }
  return true;
}

}  // namespace

// Checks the text in stages: scheme, "//", authority split into host and port, then path, query
// and fragment characters. Only after all of these does libcurl see the text. The result is the
// trimmed input unchanged, never libcurl's normalised form.
std::string webURL(std::string_view s) {
  const std::string_view t = base::TrimSpace(s);
  // scheme ":" "//" authority path-abempty [ "?" query ] [ "#" fragment ]
  const std::size_t colon = t.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  std::string scheme;
  for (char ch : t.substr(0, colon)) {
    const auto c = static_cast<unsigned char>(ch);
    if (!(isAlpha(c) || base::ascii::IsDigit(c) || c == '+' || c == '-' || c == '.')) return {};
    scheme += static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
  }
  if (scheme != "http" && scheme != "https") return {};
  std::string_view rest = t.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return {};  // no authority, so no host
  rest.remove_prefix(2);
  // The authority ends at the first "/", "?" or "#", or at the end of the text when none appears.
  const std::size_t authEnd = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, authEnd);
  std::string_view tail = authEnd == std::string_view::npos ? std::string_view() : rest.substr(authEnd);
  // User information in any form, an empty one included.
  if (authority.find('@') != std::string_view::npos) return {};
  // host = IP-literal / reg-name, then an optional ":" port of digits.
  std::string_view host = authority;
  std::string_view port;
  // For a bracketed host, only ":" port may follow "]"; "[2001:db8::1]x" fails here. The text
  // between the brackets may hold ":"; whether it is a real IPv6 address is left to libcurl.
  if (!host.empty() && host.front() == '[') {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) return {};
    if (close + 1 < host.size()) {
      if (host[close + 1] != ':') return {};
      port = host.substr(close + 2);
    }
    host = host.substr(0, close + 1);
    if (!validChars(host.substr(1, host.size() - 2), ":")) return {};
  } else {
    // The first ":" splits name from port. "example.com:abc" yields port "abc", which the digit
    // loop below refuses.
    const std::size_t pc = host.find(':');
    if (pc != std::string_view::npos) {
      port = host.substr(pc + 1);
      host = host.substr(0, pc);
    }
    if (!validChars(host, "")) return {};
  }
  if (host.empty()) return {};
  for (char c : port) {
    if (!base::ascii::IsDigit(c)) return {};
  }
  // The tail splits at its first "#"; a later "#" in the fragment fails validChars.
  const std::size_t hash = tail.find('#');
  if (!validChars(tail.substr(0, hash), ":@/?")) return {};
  if (hash != std::string_view::npos && !validChars(tail.substr(hash + 1), ":@/?")) return {};
  std::string text(t);
  if (!curlAccepts(text)) return {};
  return text;
}

std::string httpsURL(std::string_view s) {
  std::string u = webURL(s);
  if (u.rfind("https://", 0) != 0) return {};
  return u;
}

// Returns the text formatIP gives, e.g. "2001:DB8:0:0:0:0:0:1" becomes "2001:db8::1". Zoned and
// IPv4-mapped addresses are refused.
std::string ipAddress(std::string_view s) {
  auto a = base::parseIP(base::TrimSpace(s));
  if (!a || !a->zone.empty() || a->isV4Mapped()) return {};
  return base::formatIP(*a);
}

// The check runs on the extracted address only. A "/" or "?" inside a comment is dropped by
// parseMailbox and never seen here. A failed parse gives "", which passes the check unchanged.
std::string supportAddress(std::string_view s) {
  std::string addr = parseMailbox(base::TrimSpace(s));
  if (addr.find_first_of("?&/") != std::string::npos) return {};
  return addr;
}

// cleanAppConfig keeps rule sets only under these names.
const std::vector<std::string>& ruleSetNames() {
  static const std::vector<std::string> names = {"geosite-gfw", "geoip-telegram", "geoip-google",
                                                 "geosite-geolocation-cn", "geoip-cn"};
  return names;
}

const AppConfig& defaultAppConfig() {
  // Built on first call and kept for the life of the process. Privacy, Devices and Checkout are
  // derived from the website, e.g. website + "/buy".
  static const AppConfig cfg = [] {
    AppConfig c;
    c.Website = str(build::defaultWebsite);
    c.Privacy = str(build::defaultWebsite) + "/privacy";
    c.Devices = str(build::defaultWebsite) + "/devices";
    c.Checkout = str(build::defaultWebsite) + "/buy";
    c.SupportEmail = str(build::defaultSupportEmail);
    c.DNSRemote = str(build::defaultDNSRemote);
    c.DNSLocal = str(build::defaultDNSLocal);
    c.TestURL = str(build::defaultTestURL);
    c.VPNGateAPI = str(build::defaultVPNGateAPI);
    c.RuleSets = std::map<std::string, std::string>{
        {"geosite-gfw", str(build::defaultRuleSetGeositeGFW)},
        {"geoip-telegram", str(build::defaultRuleSetGeoipTelegram)},
        {"geoip-google", str(build::defaultRuleSetGeoipGoogle)},
        {"geosite-geolocation-cn", str(build::defaultRuleSetGeositeGeolocationCN)},
        {"geoip-cn", str(build::defaultRuleSetGeoipCN)},
    };
    return c;
  }();
  return cfg;
}

// Works on a copy, so the record is left as it is. Text fields are not checked, only filled when
// empty. Mirrors and switches pass through untouched.
AppConfig AppConfig::WithDefaults() const {
  const AppConfig& d = defaultAppConfig();
  AppConfig out = *this;
  auto fill = [](std::string& field, const std::string& def) {
    if (field.empty()) field = def;
  };
  fill(out.Website, d.Website);
  fill(out.Privacy, d.Privacy);
  fill(out.Devices, d.Devices);
  fill(out.Checkout, d.Checkout);
  fill(out.SupportEmail, d.SupportEmail);
  fill(out.DNSRemote, d.DNSRemote);
  fill(out.DNSLocal, d.DNSLocal);
  fill(out.TestURL, d.TestURL);
  fill(out.VPNGateAPI, d.VPNGateAPI);
  std::map<std::string, std::string> sets;
  // Walks the five default names, not the given map. Given names outside them are dropped. A given
  // empty address, e.g. "geosite-gfw": "", takes its default.
  for (const auto& [name, def] : *d.RuleSets) {
    std::string addr;
    if (RuleSets) {
      auto it = RuleSets->find(name);
      if (it != RuleSets->end()) addr = it->second;
    }
    sets[name] = addr.empty() ? def : addr;
  }
  out.RuleSets = std::move(sets);
  return out;
}

// Starts from an empty record, so every field not set below stays empty or absent. Shop and
// VPNGate are copied as they are.
AppConfig cleanAppConfig(const AppConfig& in) {
  AppConfig out;
  out.Website = httpsURL(in.Website);
  out.Privacy = httpsURL(in.Privacy);
  out.Devices = httpsURL(in.Devices);
  out.Checkout = httpsURL(in.Checkout);
  out.VPNGateAPI = httpsURL(in.VPNGateAPI);
  out.DNSRemote = ipAddress(in.DNSRemote);
  out.DNSLocal = ipAddress(in.DNSLocal);
  out.TestURL = webURL(in.TestURL);
  out.Shop = in.Shop;
  out.VPNGate = in.VPNGate;
  out.SupportEmail = supportAddress(in.SupportEmail);
  // The map is created only when one entry survives. When every entry is refused it stays absent,
  // and WithDefaults restores all five defaults.
  if (in.RuleSets) {
    const auto& names = ruleSetNames();
    for (const auto& [name, addr] : *in.RuleSets) {
      if (std::find(names.begin(), names.end(), name) == names.end()) continue;
      std::string u = httpsURL(addr);
      if (u.empty()) continue;
      if (!out.RuleSets) out.RuleSets.emplace();
      (*out.RuleSets)[name] = std::move(u);
    }
  }
  if (in.Mirrors) {
    for (const auto& m : *in.Mirrors) {
      // The limit is tested before each entry and only accepted addresses count. Two refused
      // entries followed by twelve good ones keep the first ten good ones.
      if (out.Mirrors && out.Mirrors->size() >= 10) break;
      std::string u = httpsURL(m);
      if (u.empty()) continue;
      if (!out.Mirrors) out.Mirrors.emplace();
      out.Mirrors->push_back(std::move(u));
    }
  }
  return out;
}

// Reads into a local record and assigns `out` only on success, so a refused object leaves `out` as
// it was.
bool readAppConfig(const base::json::Value& object, AppConfig& out) {
  AppConfig c;
  base::json::Fields f(object);
  f.Text("website", c.Website)
      .Text("privacy", c.Privacy)
      .Text("devices", c.Devices)
      .Text("checkout", c.Checkout)
      .Text("supportEmail", c.SupportEmail)
      .Text("dnsRemote", c.DNSRemote)
      .Text("dnsLocal", c.DNSLocal)
      .Text("testURL", c.TestURL)
      .Text("vpnGateAPI", c.VPNGateAPI)
      .Texts("mirrors", c.Mirrors)
      .Bool("shop", c.Shop)
      .Bool("vpnGate", c.VPNGate);
  if (!f.ok()) return false;
  // "ruleSets" is read by hand as an object of texts. A non-object or a non-text entry refuses the
  // whole config. A null entry is skipped, so WithDefaults later fills that name.
  if (const base::json::Value* sets = f.Get("ruleSets")) {
    if (!sets->is_object()) return false;
    std::map<std::string, std::string> m;
    for (const auto& [name, addr] : sets->items()) {
      if (addr.is_null()) continue;  // null leaves the entry empty
      if (!addr.is_string()) return false;
      m[name] = addr.get<std::string>();
    }
    c.RuleSets = std::move(m);
  }
  out = std::move(c);
  return true;
}

}  // namespace calvimere::core
