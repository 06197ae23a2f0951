/*
 * Turns vless, hysteria2/hy2 and anytls share links into ServerEntry values, and maps entries to
 * and from JSON. ParseLink trims the link and splits off the scheme. It then has splitLink cut the
 * rest into user, host, port, query and fragment, and hands the parts to the parser for that
 * scheme. Each parser validates its own fields and fills an entry from newEntry, which gives every
 * entry a fresh ID. Every refusal is built by invalid(), so its text and its InvalidLinkError
 * detail match. The JSON pair writes only non-empty optional fields and reads each field on its
 * own.
 */
#include "core/links/sharelink.h"

#include <openssl/rand.h>
#include <sys/random.h>

#include <array>
#include <cerrno>
#include <memory>
#include <random>

#include "base/ascii.h"
#include "base/encoding.h"
#include "base/text.h"

namespace calvimere::core {
namespace {

// msg is copied into the detail before it is moved into the error, so both hold the same text;
// swapping the two steps would hand the detail a moved-from string.
base::Error invalid(std::string msg) {
  auto detail = std::make_shared<const InvalidLinkError>(msg);
  return base::Error::WithDetail(std::move(msg), std::move(detail));
}

// Five groups of 1-8, 1-4, 1-4, 1-4 and 1-12 hex digits joined by "-", nothing around them.
bool isVLESSID(std::string_view s) {
  // Each group needs from one digit up to its maximum, in either case. "1-2-3-4-5" passes, a
  // 32-digit id without dashes fails on the first group's length, and a trailing "-" fails the
  // final end check.
  static constexpr std::array<std::size_t, 5> maxLen = {8, 4, 4, 4, 12};
  std::size_t i = 0;
  for (std::size_t g = 0; g < maxLen.size(); ++g) {
    if (g > 0) {
      if (i >= s.size() || s[i] != '-') return false;
      ++i;
    }
    std::size_t start = i;
    while (i < s.size() && base::ascii::IsHexDigit(s[i])) ++i;
    std::size_t n = i - start;
    if (n < 1 || n > maxLen[g]) return false;
  }
  return i == s.size();
}

// Every call draws a new ID, so parsing the same link twice gives entries that differ only there.
ServerEntry newEntry(const linkParts& p, std::string_view tier, std::string_view name, std::string_view protocol) {
  ServerEntry e;
  e.ID = newID();
  e.Name = std::string(name);
  e.Tier = std::string(tier);
  e.Protocol = std::string(protocol);
  e.Host = p.host;
  e.Port = p.port;
  return e;
}

// Checks run in a fixed order (UUID, transport, security, WebSocket needing tls), and the first
// failure is returned, so a link with several problems reports only the earliest.
base::Result<ServerEntry> parseVLESS(const linkParts& p, std::string_view tier, std::string_view name) {
  if (!isVLESSID(p.user)) return invalid("VLESS link has an invalid UUID");
  std::string type = p.get("type", "tcp");
  bool ws = type == "ws";
  // Transport names are compared exactly: "WS" and an empty type= are refused, while an absent
  // type defaults to tcp.
  if (!ws && type != "tcp" && type != "raw") {
    return invalid("VLESS transport " + base::Quote(type) + " is not supported yet. Use TCP or WebSocket");
  }
  std::string security = p.get("security", "none");
  if (security == "reality") {
    if (p.get("pbk", "").empty()) return invalid("REALITY link is missing the public key (pbk)");
  } else if (security != "tls") {
    return invalid("VLESS without TLS or REALITY is not allowed");
  }
  if (ws && security != "tls") return invalid("VLESS over WebSocket needs security=tls");

  ServerEntry e = newEntry(p, tier, name, ProtocolVLESS);
  e.UUID = p.user;
  e.Flow = p.get("flow", "");
  e.Security = security;
  // The host is used only when sni is absent; a present but empty sni= leaves SNI empty.
  e.SNI = p.get("sni", p.host);
  e.Fingerprint = p.get("fp", "");
  // Unlike AnyTLS, a present but empty fp is also replaced by chrome.
  if (e.Fingerprint.empty()) e.Fingerprint = "chrome";
  e.PublicKey = p.get("pbk", "");
  e.ShortID = p.get("sid", "");
  if (ws) {
    e.Transport = "ws";
    // Both path= and an absent path become "/".
    e.Path = p.get("path", "");
    if (e.Path.empty()) e.Path = "/";
    e.HostHeader = p.get("host", "");
  }
  return e;
}

base::Result<ServerEntry> parseHysteria2(const linkParts& p, std::string_view tier, std::string_view name) {
  // An empty password is refused before obfs is examined, so that error wins over a bad obfs.
  if (p.user.empty()) return invalid("Hysteria2 link is missing the password");
  std::string obfs = p.get("obfs", "");
  if (!obfs.empty() && obfs != "salamander") {
    return invalid("Hysteria2 obfs " + base::Quote(obfs) + " is not supported");
  }

  ServerEntry e = newEntry(p, tier, name, ProtocolHysteria2);
  e.Password = p.user;
  e.SNI = p.get("sni", "");
  e.PinSHA256 = p.get("pk", "");
  // Only the exact value "1" sets Insecure; "true" or "yes" leave it false.
  e.Insecure = p.get("insecure", "") == "1";
  // An invalid mport becomes "", which means no port hopping.
  e.HopPorts = hopRange(p.get("mport", ""));
  // Only the password decides obfuscation; the type itself is not kept.
  if (!obfs.empty()) e.ObfsPassword = p.get("obfs-password", "");
  return e;
}

base::Result<ServerEntry> parseAnyTLS(const linkParts& p, std::string_view tier, std::string_view name) {
  if (p.user.empty()) return invalid("AnyTLS link is missing the password");
  ServerEntry e = newEntry(p, tier, name, ProtocolAnyTLS);
  e.Password = p.user;
  e.SNI = p.get("sni", "");
  // The chrome default applies only when fp is absent; fp= keeps an empty fingerprint.
  e.Fingerprint = p.get("fp", "chrome");
  e.PinSHA256 = p.get("pk", "");
  e.Insecure = p.get("insecure", "") == "1";
  return e;
}

}  // namespace

// The map's transparent comparator lets the string_view key be looked up without building a
// string.
std::string linkParts::get(std::string_view key, std::string_view def) const {
  auto it = query.find(key);
  if (it == query.end()) return std::string(def);
  return it->second;
}

// An escape is decoded only when both following characters are hex, so "%%41" gives "%A" because
// the first "%" is kept as is. "+" stays "+", and decoded bytes may be NUL or any non-UTF-8 value.
std::string percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && base::ascii::IsHexDigit(s[i + 1]) && base::ascii::IsHexDigit(s[i + 2])) {
      out.push_back(static_cast<char>(base::HexDigit(s[i + 1]) * 16 + base::HexDigit(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Each side must be 1 to 5 ASCII digits, so "+1" or "000001" fail even though the value would fit.
// Leading zeros vanish through ParseInt and to_string, turning " 01000-02000 " into "1000-2000".
// Only the first dash splits, so "1000-2000,3000-4000" leaves non-digits on the right and is
// refused.
std::string hopRange(std::string_view s) {
  s = base::TrimSpace(s);
  auto dash = s.find('-');
  if (dash == std::string_view::npos) return "";
  std::string_view a = s.substr(0, dash), b = s.substr(dash + 1);
  auto digits = [](std::string_view t) {
    if (t.empty() || t.size() > 5) return false;
    for (char c : t) {
      if (!base::ascii::IsDigit(c)) return false;
    }
    return true;
  };
  if (!digits(a) || !digits(b)) return "";
  auto first = base::ParseInt(a), last = base::ParseInt(b);
  if (!first || !last || *first < 1 || *last > 65535 || *first >= *last) return "";
  return std::to_string(*first) + "-" + std::to_string(*last);
}

// The fragment is cut first, then the query, then any path, so an "@" in those never counts as the
// user separator. The last remaining "@" splits user from host, so the user may itself contain
// "@": a@b@host gives user a@b.
base::Result<linkParts> splitLink(std::string_view rest) {
  linkParts p;
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    p.fragment = percentDecode(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  std::string_view query;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  if (auto slash = rest.find('/'); slash != std::string_view::npos) rest = rest.substr(0, slash);
  auto at = rest.rfind('@');
  if (at == std::string_view::npos) return invalid("Link is missing the user part before @");
  p.user = percentDecode(rest.substr(0, at));
  std::string_view hostPort = rest.substr(at + 1), portText;
  // A bracketed host runs to "]", and a port is read only right after "]:", so "[::1]x:443" has no
  // port and is refused.
  if (!hostPort.empty() && hostPort[0] == '[') {
    std::string_view inner = hostPort.substr(1);
    p.host = std::string(inner.substr(0, inner.find(']')));
    if (auto colon = hostPort.find("]:"); colon != std::string_view::npos) portText = hostPort.substr(colon + 2);
  } else if (auto colon = hostPort.rfind(':'); colon != std::string_view::npos) {
    p.host = std::string(hostPort.substr(0, colon));
    portText = hostPort.substr(colon + 1);
  } else {
    p.host = std::string(hostPort);
  }
  // The tests show ParseInt reading "+0443" as 443 and refusing "", " 443", "443abc" and over-long
  // digit runs.
  auto port = base::ParseInt(portText);
  if (p.host.empty() || !port || *port < 1 || *port > 65535) {
    return invalid("Link has an invalid server address or port");
  }
  p.port = *port;
  // A piece without "=" is skipped, a repeated key keeps its last value, and only values are
  // percent-decoded, not keys.
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    auto eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    p.query.insert_or_assign(std::string(piece.substr(0, eq)), percentDecode(piece.substr(eq + 1)));
  }
  return p;
}

// getrandom is retried on EINTR and on short reads, and any other failure stops the loop.
// RAND_bytes then refills the whole buffer, with std::random_device used when that fails too.
std::string newID() {
  unsigned char b[16];
  std::size_t got = 0;
  while (got < sizeof b) {
    ssize_t n = getrandom(b + got, sizeof b - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      break;
    }
  }
  if (got < sizeof b && RAND_bytes(b, sizeof b) != 1) {
    std::random_device rd;
    for (auto& c : b) c = static_cast<unsigned char>(rd());
  }
  // Puts version 4 in the high nibble of byte 6 and the 10xx variant in byte 8. In the text these
  // show as "4" at index 14 and as 8, 9, a or b at index 19.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  std::string hex = base::Hex(std::string_view(reinterpret_cast<const char*>(b), sizeof b));
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

base::Result<ServerEntry> ParseLink(std::string_view link, std::string_view tier, std::string_view name) {
  link = base::TrimSpace(link);
  auto sep = link.find("://");
  if (sep == std::string_view::npos || sep == 0) return invalid("This is not a share link");
  std::string scheme = base::ToLower(link.substr(0, sep));
  auto parts = splitLink(link.substr(sep + 3));
  if (!parts) return parts.error();
  std::string entryName(base::TrimSpace(name));
  // Fragment and host are taken untrimmed, so a fragment of only spaces stays the name.
  if (entryName.empty()) entryName = parts->fragment;
  if (entryName.empty()) entryName = parts->host;
  if (scheme == "vless") return parseVLESS(*parts, tier, entryName);
  if (scheme == "hysteria2" || scheme == "hy2") return parseHysteria2(*parts, tier, entryName);
  if (scheme == "anytls") return parseAnyTLS(*parts, tier, entryName);
  return invalid("Unsupported link type " + base::Quote(scheme) + ". Use vless://, hysteria2:// or anytls://");
}

// id through port are always written. Each later key appears only when its value is non-empty,
// non-zero or true, and ServerEntryFromJSON restores the defaults for the missing ones.
base::json::Value ServerEntryToJSON(const ServerEntry& e) {
  base::json::Value v = base::json::Value::object();
  v["id"] = e.ID;
  v["name"] = e.Name;
  v["tier"] = e.Tier;
  v["protocol"] = e.Protocol;
  v["host"] = e.Host;
  v["port"] = e.Port;
  auto text = [&v](const char* key, const std::string& s) {
    if (!s.empty()) v[key] = s;
  };
  text("source", e.Source);
  text("countryCode", e.CountryCode);
  if (e.PingMs != 0) v["pingMs"] = e.PingMs;
  text("uuid", e.UUID);
  text("flow", e.Flow);
  text("security", e.Security);
  text("sni", e.SNI);
  text("fingerprint", e.Fingerprint);
  text("publicKey", e.PublicKey);
  text("shortId", e.ShortID);
  text("transport", e.Transport);
  text("path", e.Path);
  text("hostHeader", e.HostHeader);
  text("password", e.Password);
  text("obfsPassword", e.ObfsPassword);
  text("pinSha256", e.PinSHA256);
  if (e.Insecure) v["insecure"] = true;
  text("hopPorts", e.HopPorts);
  // Each remote writes all three keys, even empty ones, so remotes round-trip exactly.
  if (!e.Remotes.empty()) {
    base::json::Value list = base::json::Value::array();
    for (const auto& r : e.Remotes) {
      base::json::Value o = base::json::Value::object();
      o["host"] = r.Host;
      o["port"] = r.Port;
      o["network"] = r.Network;
      list.push_back(std::move(o));
    }
    v["remotes"] = std::move(list);
  }
  text("caCertificate", e.CACertificate);
  text("clientCertificate", e.ClientCertificate);
  text("clientKey", e.ClientKey);
  text("cipher", e.Cipher);
  text("auth", e.Auth);
  text("username", e.Username);
  return v;
}

ServerEntry ServerEntryFromJSON(const base::json::Value& v) {
  ServerEntry e;
  // A non-object value gives a default entry instead of an error.
  if (!v.is_object()) return e;
  // Each field is read on its own, so one of the wrong kind stays empty and the others are kept.
  base::json::Fields f(v);
  f.Text("id", e.ID).Text("name", e.Name).Text("tier", e.Tier).Text("protocol", e.Protocol).Text("host", e.Host);
  f.Int("port", e.Port).Text("source", e.Source).Text("countryCode", e.CountryCode).Int("pingMs", e.PingMs);
  f.Text("uuid", e.UUID).Text("flow", e.Flow).Text("security", e.Security).Text("sni", e.SNI);
  f.Text("fingerprint", e.Fingerprint).Text("publicKey", e.PublicKey).Text("shortId", e.ShortID);
  f.Text("transport", e.Transport).Text("path", e.Path).Text("hostHeader", e.HostHeader);
  f.Text("password", e.Password).Text("obfsPassword", e.ObfsPassword).Text("pinSha256", e.PinSHA256);
  f.Bool("insecure", e.Insecure).Text("hopPorts", e.HopPorts);
  if (const auto* remotes = f.Get("remotes"); remotes != nullptr && remotes->is_array()) {
    for (const auto& item : *remotes) {
      // Non-object items are dropped, and a remote field of the wrong kind is left at its default.
      if (!item.is_object()) continue;
      OpenVPNRemote r;
      base::json::Fields(item).Text("host", r.Host).Int("port", r.Port).Text("network", r.Network);
      e.Remotes.push_back(std::move(r));
    }
  }
  f.Text("caCertificate", e.CACertificate).Text("clientCertificate", e.ClientCertificate);
  f.Text("clientKey", e.ClientKey).Text("cipher", e.Cipher).Text("auth", e.Auth).Text("username", e.Username);
  return e;
}

}  // namespace calvimere::core
