// The signed and encrypted server list: the envelope is verified with an ECDSA P-256 key, decrypted with AES-GCM,
// read with the typed JSON rules and cleaned into `ServerListData`. A refusal gives no list and no reason.
//
//   std::optional<ServerListData> list = OpenServerList(envelopeText, build::serverListPublicKey, build::serverListKey);
//   if (list && list->Version > current.Version) install(*list);
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/serverlist/remoteconfig.h"
#include "core/serverlist/routinglists.h"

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

// Opening a stored copy: the list, or whether the envelope's own bytes are why there is none (`damaged`: it can never
// open) rather than the keys or memory that could not be had, which say nothing of it. Memory refused to the
// program's own code is thrown as std::bad_alloc.
struct ServerListOpening {
  std::optional<ServerListData> list;
  bool damaged = false;
};
class ServerListKeys;
ServerListOpening OpenServerListCopy(std::string_view envelope, const ServerListKeys& keys);

// The two keys, read at the first opening that needs them and kept from then on, so that one ServerListKeys serves
// openings on several threads at once. Keys that do not read open nothing, and are read again at the next opening:
// a failure (a key that does not read, memory that cannot be had) is never kept.
class ServerListKeys {
 public:
  ServerListKeys(std::string_view publicKey, std::string_view key);

 private:
  friend ServerListOpening OpenServerListCopy(std::string_view envelope, const ServerListKeys& keys);
  struct read;
  std::shared_ptr<const read> keys() const;  // nullptr when they do not read

  const std::string publicKey_;
  const std::string key_;
  mutable std::mutex mu_;                   // guards read_; held only while the keys are read
  mutable std::shared_ptr<const read> read_;
};
std::optional<ServerListData> OpenServerList(std::string_view envelope, const ServerListKeys& keys);

// The decrypted payload read and cleaned as OpenServerList does after decryption (also the usability check).
// Read with simdjson where simdjson takes the text; serverlist_plain.h holds the reference it answers as.
std::optional<ServerListData> readServerListPayload(std::string_view plaintext);

}  // namespace calvimere::core
