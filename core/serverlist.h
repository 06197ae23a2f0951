// The signed and encrypted server list: the envelope is verified with an ECDSA P-256 key, decrypted with AES-GCM,
// read with the typed JSON rules and cleaned into `ServerListData`. A refusal gives no list and no reason.
//
//   std::optional<ServerListData> list = OpenServerList(envelopeText, build::serverListPublicKey, build::serverListKey);
//   if (list && list->Version > current.Version) install(*list);
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/remoteconfig.h"

struct evp_pkey_st;  // OpenSSL's EVP_PKEY

namespace calvimere::core {

// One account API base address ("url": https, no trailing "/") with its optional certificate pin ("pin": standard
// base64 of the SHA-256 of the SubjectPublicKeyInfo, used as received).
struct APIServer {
  std::string URL;
  std::string Pin;

  bool operator==(const APIServer&) const = default;
};

// The routing lists; an absent list is later replaced by the built-in one, a present empty list means no entries.
struct RoutingLists {
  std::optional<std::vector<std::string>> VPNDomains;     // "vpnDomains"
  std::optional<std::vector<std::string>> VPNIPs;         // "vpnIPs"
  std::optional<std::vector<std::string>> DirectDomains;  // "directDomains"

  bool operator==(const RoutingLists&) const = default;
};

// The opened server list.
struct ServerListData {
  std::int64_t Version = 0;
  std::vector<APIServer> API;
  std::vector<std::string> Links;  // share links exactly as received
  RoutingLists Routing;
  AppConfig Config;  // after cleanAppConfig

  bool operator==(const ServerListData&) const = default;
};

// Opens an envelope {"data": base64, "sig": base64}. `publicKey` is the base64 of a P-256 SubjectPublicKeyInfo (DER),
// `key` the base64 of the AES key. No list when anything fails or the list has no location.
std::optional<ServerListData> OpenServerList(std::string_view envelope, std::string_view publicKey,
                                             std::string_view key);

// The two keys read once (reading the verification key costs a quarter of a millisecond). The key is never changed
// after it is read, so one ServerListKeys serves openings on several threads at once. Keys that do not read open
// nothing.
class ServerListKeys {
 public:
  ServerListKeys(std::string_view publicKey, std::string_view key);

 private:
  friend std::optional<ServerListData> OpenServerList(std::string_view envelope, const ServerListKeys& keys);
  std::shared_ptr<evp_pkey_st> verifyKey_;
  std::optional<std::string> key_;
};
std::optional<ServerListData> OpenServerList(std::string_view envelope, const ServerListKeys& keys);

// The decrypted payload read and cleaned as OpenServerList does after decryption (also the usability check).
std::optional<ServerListData> readServerListPayload(std::string_view plaintext);
// The same with the general JSON reader alone. readServerListPayload reads with simdjson where simdjson takes the text
// and must answer exactly as this does for every text.
std::optional<ServerListData> readServerListPayloadPlain(std::string_view plaintext);

// Trimmed, lower-cased, one leading "*" and then one leading "." removed, kept when it is a domain name, first
// appearance only. Absent only when the input is absent.
std::optional<std::vector<std::string>> cleanDomains(const std::optional<std::vector<std::string>>& in);
// Prefixes masked to their length and addresses as full-length prefixes, in canonical text; others dropped.
std::optional<std::vector<std::string>> cleanCIDRs(const std::optional<std::vector<std::string>>& in);
// Whether an "https://host[:port]/..." address names its host by an IPv4 or IPv6 address.
bool hostIsIP(std::string_view address);

}  // namespace calvimere::core
