// The user's access code, the credentials derived from it, and the grouping of the service's share links into
// locations (`OwnServer`), with the account API address a location's Hysteria 2 server offers.
//
//   std::string code = ParseAccessCode("abcd-efgh-jkmn");     // "" when not a valid code
//   std::vector<OwnServer> locations = ForCode(GroupLinks(links), code);
//   std::string api = endpointFor(entry);                     // "https://host:8443/<16 hex digits>"
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/links/sharelink.h"

namespace calvimere::core {

// One location of the service's own servers.
struct OwnServer {
  std::string ID;    // "own:" + Name, stable across server lists
  std::string Name;
  std::vector<ServerEntry> Entries;  // in link order; never written as JSON

  friend bool operator==(const OwnServer&, const OwnServer&) = default;
};

// The code in normal form (12 characters of "ABCDEFGHJKMNPQRSTUVWXYZ23456789"), or "" when `text` is none.
std::string ParseAccessCode(std::string_view text);

// VLESS user id of a code: 36 characters in the form of a version-4 UUID.
std::string VLESSUUID(std::string_view code);
// Hysteria 2 and AnyTLS password of a code: 32 lower-case hex digits.
std::string Hysteria2Password(std::string_view code);
// Account API path of a certificate pin text: "/" and 16 lower-case hex digits.
std::string DerivedAPIPath(std::string_view pin);

// A copy of `e` carrying the credential derived from `code` (OpenVPN entries unchanged).
ServerEntry WithCode(const ServerEntry& e, std::string_view code);
// New locations whose entries carry the derived credentials; `servers` stays as it is.
std::vector<OwnServer> ForCode(const std::vector<OwnServer>& servers, std::string_view code);

// Name without one trailing " UDP", " CDN" and " TLS" each, in that order, trimmed.
std::string LocationName(std::string_view name);
// A link as GroupLinks reads it (any tier, no code yet); a refused link is skipped there.
base::Result<ServerEntry> ReadLink(std::string_view link);
// Parses the links (refused ones skipped) and groups them by location, in order of first occurrence.
std::vector<OwnServer> GroupLinks(const std::vector<std::string>& links);

// An IPv6 address in brackets, anything else unchanged.
std::string hostForURL(std::string_view host);
// "https://<host>:8443<DerivedAPIPath(PinSHA256)>".
std::string endpointFor(const ServerEntry& e);

}  // namespace calvimere::core
