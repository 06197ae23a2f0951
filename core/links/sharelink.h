// Share links (vless://, hysteria2:// or hy2://, anytls://) turned into the server entries the rest of the core works
// from, and the JSON form of an entry (only the VPN Gate catalog stores entries).
//
//   base::Result<ServerEntry> e = ParseLink("hy2://pw@h.example:443?sni=h.example#Tokyo", TierPaid, "");
//   if (!e) show(e.error().text());              // every refusal carries an InvalidLinkError
//   e->Protocol == ProtocolHysteria2;
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/result.h"

namespace calvimere::core {

// Compared exactly, capitals included.
using Protocol = std::string;
inline constexpr std::string_view ProtocolVLESS = "VLESS";
inline constexpr std::string_view ProtocolHysteria2 = "HYSTERIA2";
inline constexpr std::string_view ProtocolAnyTLS = "ANYTLS";
inline constexpr std::string_view ProtocolOpenVPN = "OPENVPN";

using Tier = std::string;
inline constexpr std::string_view TierPaid = "PAID";
inline constexpr std::string_view TierFree = "FREE";

// One address of an OpenVPN server; two remotes are the same when all three fields are equal.
struct OpenVPNRemote {
  std::string Host;
  std::int64_t Port = 0;
  std::string Network;  // "tcp" or "udp"

  friend bool operator==(const OpenVPNRemote&, const OpenVPNRemote&) = default;
  friend auto operator<=>(const OpenVPNRemote&, const OpenVPNRemote&) = default;
};

// One connectable server. Texts are bytes: percent-decoding can put anything into them.
struct ServerEntry {
  std::string ID;  // random version-4 UUID, new for every entry object
  std::string Name;
  core::Tier Tier;
  core::Protocol Protocol;
  std::string Host;  // an IPv6 address without brackets
  std::int64_t Port = 0;
  std::string Source;  // "vpngate" for catalog entries
  std::string CountryCode;
  std::int64_t PingMs = 0;
  std::string UUID;
  std::string Flow;
  std::string Security;  // VLESS: "tls" or "reality"
  std::string SNI;
  std::string Fingerprint;
  std::string PublicKey;
  std::string ShortID;
  std::string Transport;  // VLESS: "" (TCP) or "ws"
  std::string Path;
  std::string HostHeader;
  std::string Password;
  std::string ObfsPassword;
  std::string PinSHA256;
  bool Insecure = false;
  std::string HopPorts;  // "first-last", empty: no hopping
  std::vector<OpenVPNRemote> Remotes;
  std::string CACertificate;
  std::string ClientCertificate;
  std::string ClientKey;
  std::string Cipher;
  std::string Auth;
  std::string Username;

  friend bool operator==(const ServerEntry&, const ServerEntry&) = default;
};

// The detail of every refusal of ParseLink; the error's text is `msg` unchanged.
struct InvalidLinkError : base::ErrorDetail {
  explicit InvalidLinkError(std::string m) : msg(std::move(m)) {}
  const std::string& Error() const { return msg; }
  std::string msg;
};

// Parses one share link. `name`, trimmed, wins over the link's fragment, which wins over the host.
base::Result<ServerEntry> ParseLink(std::string_view link, std::string_view tier, std::string_view name);

// The JSON object of an entry in declared key order; keys after "port" are left out when empty (0, false, "", []).
base::json::Value ServerEntryToJSON(const ServerEntry& e);
// Reads an entry written by ServerEntryToJSON; a field of the wrong kind is left empty, the rest is kept.
ServerEntry ServerEntryFromJSON(const base::json::Value& v);

// A new random version-4 UUID text (36 characters, lower-case hex).
std::string newID();

// Pieces of a link below; exposed for tests.
struct linkParts {
  std::string user;  // percent-decoded
  std::string host;
  std::int64_t port = 0;
  std::map<std::string, std::string, std::less<>> query;  // values percent-decoded
  std::string fragment;                                   // percent-decoded

  // The key's value when present (also when empty), else `def`.
  std::string get(std::string_view key, std::string_view def) const;
};

base::Result<linkParts> splitLink(std::string_view rest);
std::string percentDecode(std::string_view s);
// "a-b" normalised (leading zeros dropped) when 0 < a < b <= 65535, else "".
std::string hopRange(std::string_view s);

}  // namespace calvimere::core
