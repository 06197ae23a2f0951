// The engine's object for one server entry: an outbound for VLESS, Hysteria 2 and AnyTLS, an endpoint for OpenVPN.
// Keys are set here in the table order; the document writer sorts them.
//
//   base::Result<base::json::Value> o = outbound("Paid: Tokyo", entry);   // "unsupported route X" for others
//   base::json::Value ep = openVPNEndpoint("Free: Japan", catalogEntry);
#pragma once

#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "core/links/sharelink.h"

namespace calvimere::core {

base::Result<base::json::Value> outbound(std::string_view tag, const ServerEntry& e);
base::json::Value openVPNEndpoint(std::string_view tag, const ServerEntry& e);
// The TLS object shared by the Hysteria 2 and AnyTLS outbounds: a pin wins over "insecure".
base::json::Value pinnedTLS(const ServerEntry& e);

}  // namespace calvimere::core
