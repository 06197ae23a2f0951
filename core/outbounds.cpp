/*
 * Builds the JSON outbound and endpoint objects for one server entry. `outbound` picks a builder
 * by protocol. The Hysteria2 and AnyTLS builders take their TLS block from `pinnedTLS`, while
 * VLESS builds its own. `openVPNEndpoint` writes one server object per remote. Optional blocks are
 * added only when their entry fields are set.
 */
#include "core/outbounds.h"

#include <string>

namespace calvimere::core {
namespace {

using base::json::Value;

Value utls(std::string_view fingerprint) {
  Value u = Value::object();
  u["enabled"] = true;
  u["fingerprint"] = fingerprint;
  return u;
}

Value vlessOutbound(std::string_view tag, const ServerEntry& e) {
  Value o = Value::object();
  o["type"] = "vless";
  o["tag"] = tag;
  o["server"] = e.Host;
  o["server_port"] = e.Port;
  o["uuid"] = e.UUID;
  Value tls = Value::object();
  tls["enabled"] = true;
  tls["server_name"] = e.SNI;
  tls["utls"] = utls(e.Fingerprint);
  // Only the exact text "reality" adds the reality block; any other value keeps plain TLS with
  // uTLS.
  if (e.Security == "reality") {
    Value reality = Value::object();
    reality["enabled"] = true;
    reality["public_key"] = e.PublicKey;
    reality["short_id"] = e.ShortID;
    tls["reality"] = std::move(reality);
  }
  o["tls"] = std::move(tls);
  // The ws transport and flow exclude each other, so an entry with both gets only the transport.
  // An empty path becomes "/", and an empty Host header falls back to the SNI.
  if (e.Transport == "ws") {
    Value t = Value::object();
    t["type"] = "ws";
    t["path"] = e.Path.empty() ? std::string("/") : e.Path;
    Value headers = Value::object();
    headers["Host"] = e.HostHeader.empty() ? e.SNI : e.HostHeader;
    t["headers"] = std::move(headers);
    o["transport"] = std::move(t);
  } else if (!e.Flow.empty()) {
    o["flow"] = e.Flow;
  }
  return o;
}

Value hysteria2Outbound(std::string_view tag, const ServerEntry& e) {
  Value o = Value::object();
  o["type"] = "hysteria2";
  o["tag"] = tag;
  o["server"] = e.Host;
  o["password"] = e.Password;
  o["up_mbps"] = 20;
  o["down_mbps"] = 50;
  o["tls"] = pinnedTLS(e);
  // The port becomes a one-port range beside the hop range, with dashes turned to colons. For
  // example, Port 443 and HopPorts "20000-30000" give ["443:443", "20000:30000"], and server_port
  // is left out.
  if (!e.HopPorts.empty()) {
    std::string port = std::to_string(e.Port), hop = e.HopPorts;
    for (char& c : hop) {
      if (c == '-') c = ':';
    }
    o["server_ports"] = Value::array({port + ":" + port, hop});
    o["hop_interval"] = "30s";
  } else {
    o["server_port"] = e.Port;
  }
  if (!e.ObfsPassword.empty()) {
    Value obfs = Value::object();
    obfs["type"] = "salamander";
    obfs["password"] = e.ObfsPassword;
    o["obfs"] = std::move(obfs);
  }
  return o;
}

Value anyTLSOutbound(std::string_view tag, const ServerEntry& e) {
  Value o = Value::object();
  o["type"] = "anytls";
  o["tag"] = tag;
  o["server"] = e.Host;
  o["server_port"] = e.Port;
  o["password"] = e.Password;
  Value tls = pinnedTLS(e);
  // An empty fingerprint becomes "chrome", whereas the VLESS builder writes it as given.
  tls["utls"] = utls(e.Fingerprint.empty() ? std::string_view("chrome") : std::string_view(e.Fingerprint));
  o["tls"] = std::move(tls);
  return o;
}

}  // namespace

// A pin wins over Insecure: with PinSHA256 set, insecure is never written. An empty SNI leaves
// server_name out.
Value pinnedTLS(const ServerEntry& e) {
  Value tls = Value::object();
  tls["enabled"] = true;
  if (!e.SNI.empty()) tls["server_name"] = e.SNI;
  if (!e.PinSHA256.empty()) {
    tls["certificate_public_key_sha256"] = Value::array({e.PinSHA256});
  } else if (e.Insecure) {
    tls["insecure"] = true;
  }
  return tls;
}

// Protocols are compared exactly, and any other protocol gives an error naming it.
base::Result<Value> outbound(std::string_view tag, const ServerEntry& e) {
  if (e.Protocol == ProtocolVLESS) return vlessOutbound(tag, e);
  if (e.Protocol == ProtocolHysteria2) return hysteria2Outbound(tag, e);
  if (e.Protocol == ProtocolAnyTLS) return anyTLSOutbound(tag, e);
  return base::Error::New("unsupported route " + e.Protocol);
}

Value openVPNEndpoint(std::string_view tag, const ServerEntry& e) {
  Value o = Value::object();
  o["type"] = "openvpn-client";
  o["tag"] = tag;
  Value servers = Value::array();
  for (const auto& r : e.Remotes) {
    Value s = Value::object();
    s["server"] = r.Host;
    s["server_port"] = r.Port;
    s["network"] = r.Network;
    servers.push_back(std::move(s));
  }
  o["servers"] = std::move(servers);
  Value ciphers = Value::array({"AES-256-GCM", "AES-128-GCM"});
  // The entry's cipher is appended only when it is non-empty and not already listed, so it never
  // appears twice. The fallback takes it even when it is empty.
  if (!e.Cipher.empty() && e.Cipher != "AES-256-GCM" && e.Cipher != "AES-128-GCM") ciphers.push_back(e.Cipher);
  o["data_ciphers"] = std::move(ciphers);
  o["data_ciphers_fallback"] = e.Cipher;
  o["auth"] = e.Auth;
  o["auth_retry"] = "nointeract";
  Value tls = Value::object();
  tls["certificate"] = Value::array({e.CACertificate});
  tls["client_certificate"] = Value::array({e.ClientCertificate});
  tls["client_key"] = Value::array({e.ClientKey});
  o["tls"] = std::move(tls);
  // A password is written only together with a username.
  if (!e.Username.empty()) {
    o["username"] = e.Username;
    o["password"] = e.Password;
  }
  return o;
}

}  // namespace calvimere::core
