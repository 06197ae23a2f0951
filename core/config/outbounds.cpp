#include "core/config/outbounds.h"

#include <string>

#include "core/config/jsonobject.h"

// Keys are put in byte order, the order in which the document is written (see jsonobject.h).
namespace calvimere::core {
namespace {

using base::json::ObjectWithRoom;
using base::json::Value;

// Exactly two keys. The fingerprint is written even when empty, because the VLESS builder passes
// the entry's value through unchanged.
Value utls(std::string_view fingerprint) {
  Value u = ObjectWithRoom(2);
  put(u, "enabled", true);
  put(u, "fingerprint", fingerprint);
  return u;
}

// Room 7 is the most this object can hold: six keys are always written, plus either "flow" or
// "transport", never both, since the first needs a non-ws transport and the second needs ws.
Value vlessOutbound(std::string_view tag, const ServerEntry& e) {
  const bool ws = e.Transport == "ws";
  Value o = ObjectWithRoom(7);
  // With ws the flow is dropped even when set. Without ws an empty flow is left out rather than
  // written empty.
  if (!ws && !e.Flow.empty()) put(o, "flow", e.Flow);
  put(o, "server", e.Host);
  put(o, "server_port", e.Port);
  put(o, "tag", tag);
  // Four slots cover "enabled", "reality", "server_name" and "utls". The server name is written
  // even when SNI is empty.
  Value tls = ObjectWithRoom(4);
  put(tls, "enabled", true);
  // Only the exact value "reality" adds this object. Any other security, including empty, gets
  // plain TLS. The public key and short ID are written even when empty.
  if (e.Security == "reality") {
    Value reality = ObjectWithRoom(3);
    put(reality, "enabled", true);
    put(reality, "public_key", e.PublicKey);
    put(reality, "short_id", e.ShortID);
    put(tls, "reality", std::move(reality));
  }
  put(tls, "server_name", e.SNI);
  put(tls, "utls", utls(e.Fingerprint));
  put(o, "tls", std::move(tls));
  if (ws) {
    Value t = ObjectWithRoom(3);
    Value headers = ObjectWithRoom(1);
    // The Host header falls back to SNI: HostHeader "" with SNI "s" gives Host "s", and with both
    // empty it gives "".
    put(headers, "Host", e.HostHeader.empty() ? e.SNI : e.HostHeader);
    put(t, "headers", std::move(headers));
    put(t, "path", e.Path.empty() ? std::string("/") : e.Path);
    put(t, "type", "ws");
    put(o, "transport", std::move(t));
  }
  put(o, "type", "vless");
  put(o, "uuid", e.UUID);
  return o;
}

// Room 10 counts every key this object can take: "server_port" and "server_ports" are exclusive,
// so at most ten of the eleven names appear.
Value hysteria2Outbound(std::string_view tag, const ServerEntry& e) {
  const bool hopping = !e.HopPorts.empty();
  Value o = ObjectWithRoom(10);
  // The speeds here and in "up_mbps" are fixed values, not read from the entry.
  put(o, "down_mbps", 50);
  if (hopping) put(o, "hop_interval", "30s");
  if (!e.ObfsPassword.empty()) {
    Value obfs = ObjectWithRoom(2);
    put(obfs, "password", e.ObfsPassword);
    put(obfs, "type", "salamander");
    put(o, "obfs", std::move(obfs));
  }
  put(o, "password", e.Password);
  put(o, "server", e.Host);
  if (hopping) {
    // The main port becomes a one-port range, and every dash in HopPorts turns into a colon. For
    // example, Port 443 with HopPorts "20000-30000" gives ["443:443", "20000:30000"]. The rest of
    // HopPorts is passed through unchanged.
    std::string port = std::to_string(e.Port), hop = e.HopPorts;
    for (char& c : hop) {
      if (c == '-') c = ':';
    }
    put(o, "server_ports", Value::array({port + ":" + port, hop}));
  } else {
    put(o, "server_port", e.Port);
  }
  put(o, "tag", tag);
  put(o, "tls", pinnedTLS(e));
  put(o, "type", "hysteria2");
  put(o, "up_mbps", 20);
  return o;
}

Value anyTLSOutbound(std::string_view tag, const ServerEntry& e) {
  Value o = ObjectWithRoom(6);
  put(o, "password", e.Password);
  put(o, "server", e.Host);
  put(o, "server_port", e.Port);
  put(o, "tag", tag);
  Value tls = pinnedTLS(e);
  // This fills the spare fourth slot of the pinned object. An empty fingerprint becomes "chrome"
  // here, unlike VLESS, which writes it empty.
  put(tls, "utls", utls(e.Fingerprint.empty() ? std::string_view("chrome") : std::string_view(e.Fingerprint)));
  put(o, "tls", std::move(tls));
  put(o, "type", "anytls");
  return o;
}

}  // namespace

Value pinnedTLS(const ServerEntry& e) {
  Value tls = ObjectWithRoom(4);  // room for the "utls" the AnyTLS outbound adds
  // The pin goes in as a one-element array. It sorts before "enabled", so it is put first to keep
  // byte order.
  if (!e.PinSHA256.empty()) put(tls, "certificate_public_key_sha256", Value::array({e.PinSHA256}));
  put(tls, "enabled", true);
  // A pin makes the check; "insecure" only counts without one.
  if (e.PinSHA256.empty() && e.Insecure) put(tls, "insecure", true);
  // An empty SNI leaves the key out, unlike the VLESS builder, which always writes "server_name".
  if (!e.SNI.empty()) put(tls, "server_name", e.SNI);
  return tls;
}

// Protocols are compared exactly against the three constants. Anything else, including an empty
// protocol, gets the error text with the protocol appended as given.
base::Result<Value> outbound(std::string_view tag, const ServerEntry& e) {
  if (e.Protocol == ProtocolVLESS) return vlessOutbound(tag, e);
  if (e.Protocol == ProtocolHysteria2) return hysteria2Outbound(tag, e);
  if (e.Protocol == ProtocolAnyTLS) return anyTLSOutbound(tag, e);
  return base::Error::New("unsupported route " + e.Protocol);
}

Value openVPNEndpoint(std::string_view tag, const ServerEntry& e) {
  // Ten slots cover every key. "password" and "username" appear only together, both depending on a
  // non-empty Username.
  Value o = ObjectWithRoom(10);
  put(o, "auth", e.Auth);
  put(o, "auth_retry", "nointeract");
  Value ciphers = Value::array({"AES-256-GCM", "AES-128-GCM"});
  // The two GCM ciphers always lead. The entry's cipher is appended only when it is non-empty and
  // differs byte for byte from both, so "aes-256-gcm" is added as a third.
  if (!e.Cipher.empty() && e.Cipher != "AES-256-GCM" && e.Cipher != "AES-128-GCM") ciphers.push_back(e.Cipher);
  put(o, "data_ciphers", std::move(ciphers));
  // The fallback is the entry's cipher as is, even when empty.
  put(o, "data_ciphers_fallback", e.Cipher);
  // A password without a username is dropped. It is put here, and the username after "type", to
  // keep byte order.
  if (!e.Username.empty()) put(o, "password", e.Password);
  // Servers follow the order of Remotes. No remotes gives an empty array.
  Value servers = newArray(e.Remotes.size());
  for (const auto& r : e.Remotes) {
    Value s = ObjectWithRoom(3);
    put(s, "network", r.Network);
    put(s, "server", r.Host);
    put(s, "server_port", r.Port);
    servers.push_back(std::move(s));
  }
  put(o, "servers", std::move(servers));
  put(o, "tag", tag);
  Value tls = ObjectWithRoom(3);
  // Each certificate and key is wrapped in a one-element array, even when empty.
  put(tls, "certificate", Value::array({e.CACertificate}));
  put(tls, "client_certificate", Value::array({e.ClientCertificate}));
  put(tls, "client_key", Value::array({e.ClientKey}));
  put(o, "tls", std::move(tls));
  put(o, "type", "openvpn-client");
  if (!e.Username.empty()) put(o, "username", e.Username);
  return o;
}

}  // namespace calvimere::core
