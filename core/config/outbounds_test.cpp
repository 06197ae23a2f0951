/*
 * Checks the outbound and OpenVPN endpoint builders case by case. Each case starts from a base
 * entry holding only protocol, host and port, applies its own setup, builds with tag "T", and
 * compares the result with a JSON literal. The outbound cases also check that building leaves the
 * entry unchanged. A separate test checks the refusal text for protocols no builder handles.
 */
#include "core/config/outbounds.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace calvimere::core {
namespace {

// Key order is the writer's business; compare as unordered objects.
nlohmann::json plain(const base::json::Value& v) { return nlohmann::json::parse(v.dump()); }

// Every other field keeps ServerEntry's default. The expected documents take those defaults to be
// empty wherever a builder writes a key unconditionally, as with "uuid":"".
ServerEntry base(std::string_view protocol) {
  ServerEntry e;
  e.Protocol = std::string(protocol);
  e.Host = "h.example";
  e.Port = 443;
  return e;
}

// `setup` changes the base entry in place, `protocol` is handed to base, and `want` is parsed only
// when compared.
struct Case {
  std::string name;
  std::function<void(ServerEntry&)> setup;
  std::string_view protocol;
  const char* want;
};

TEST(OutboundTest, WritesTheKeysEachEntryCalls) {
  const Case cases[] = {
      {"vless tls tcp with flow", [](ServerEntry& e) {
         // The flow is kept because the transport is not ws.
         e.UUID = "u"; e.Security = "tls"; e.SNI = "s"; e.Fingerprint = "chrome"; e.Flow = "xtls-rprx-vision";
       }, ProtocolVLESS,
       R"({"type":"vless","tag":"T","server":"h.example","server_port":443,"uuid":"u","flow":"xtls-rprx-vision",
           "tls":{"enabled":true,"server_name":"s","utls":{"enabled":true,"fingerprint":"chrome"}}})"},
      {"vless reality with empty key fields and empty sni and fingerprint", [](ServerEntry& e) {
         // Only the security is set, so the Reality object appears with an empty key and short ID.
         // The server name and fingerprint are written empty rather than left out.
         e.UUID = "u"; e.Security = "reality";
       }, ProtocolVLESS,
       R"({"type":"vless","tag":"T","server":"h.example","server_port":443,"uuid":"u",
           "tls":{"enabled":true,"server_name":"","utls":{"enabled":true,"fingerprint":""},
                  "reality":{"enabled":true,"public_key":"","short_id":""}}})"},
      {"vless ws without host header, flow dropped", [](ServerEntry& e) {
         // The flow is set but missing from want because ws drops it. With no HostHeader and no
         // SNI, the Host header is "".
         e.UUID = "u"; e.Security = "tls"; e.Transport = "ws"; e.Flow = "f"; e.Fingerprint = "ios";
       }, ProtocolVLESS,
       R"({"type":"vless","tag":"T","server":"h.example","server_port":443,"uuid":"u",
           "tls":{"enabled":true,"server_name":"","utls":{"enabled":true,"fingerprint":"ios"}},
           "transport":{"type":"ws","path":"/","headers":{"Host":""}}})"},
      {"vless ws with path and host header", [](ServerEntry& e) {
         // Both the path and the host header are given, so neither default applies.
         e.UUID = "u"; e.Security = "tls"; e.Transport = "ws"; e.Path = "/p"; e.HostHeader = "cdn"; e.SNI = "s";
       }, ProtocolVLESS,
       R"({"type":"vless","tag":"T","server":"h.example","server_port":443,"uuid":"u",
           "tls":{"enabled":true,"server_name":"s","utls":{"enabled":true,"fingerprint":""}},
           "transport":{"type":"ws","path":"/p","headers":{"Host":"cdn"}}})"},
      {"vless ws falls back to sni for Host", [](ServerEntry& e) {
         // UUID is never set, which shows "uuid" is written even when empty.
         e.Security = "tls"; e.Transport = "ws"; e.SNI = "s";
       }, ProtocolVLESS,
       R"({"type":"vless","tag":"T","server":"h.example","server_port":443,"uuid":"",
           "tls":{"enabled":true,"server_name":"s","utls":{"enabled":true,"fingerprint":""}},
           "transport":{"type":"ws","path":"/","headers":{"Host":"s"}}})"},
      {"hysteria2 hopping and obfs", [](ServerEntry& e) {
         // Hopping replaces "server_port" with "server_ports" and adds "hop_interval". The TLS
         // object gets no "utls", since only AnyTLS adds one.
         e.Password = "p"; e.HopPorts = "20000-30000"; e.ObfsPassword = "o"; e.SNI = "s";
       }, ProtocolHysteria2,
       R"({"type":"hysteria2","tag":"T","server":"h.example","password":"p","up_mbps":20,"down_mbps":50,
           "tls":{"enabled":true,"server_name":"s"},"server_ports":["443:443","20000:30000"],"hop_interval":"30s",
           "obfs":{"type":"salamander","password":"o"}})"},
      {"hysteria2 plain port, pin wins over insecure, no sni", [](ServerEntry& e) {
         // Pin and Insecure are both set, but only the pin shows. With no SNI there is no
         // "server_name".
         e.Password = "p"; e.PinSHA256 = "pin="; e.Insecure = true;
       }, ProtocolHysteria2,
       R"({"type":"hysteria2","tag":"T","server":"h.example","server_port":443,"password":"p","up_mbps":20,
           "down_mbps":50,"tls":{"enabled":true,"certificate_public_key_sha256":["pin="]}})"},
      {"hysteria2 insecure", [](ServerEntry& e) { e.Insecure = true; }, ProtocolHysteria2,
       R"({"type":"hysteria2","tag":"T","server":"h.example","server_port":443,"password":"","up_mbps":20,
           "down_mbps":50,"tls":{"enabled":true,"insecure":true}})"},
      {"anytls defaults fingerprint", [](ServerEntry& e) { e.Password = "p"; e.SNI = "s"; }, ProtocolAnyTLS,
       R"({"type":"anytls","tag":"T","server":"h.example","server_port":443,"password":"p",
           "tls":{"enabled":true,"server_name":"s","utls":{"enabled":true,"fingerprint":"chrome"}}})"},
      {"anytls pin and own fingerprint", [](ServerEntry& e) {
         // The entry's own fingerprint replaces the default. The pin suppresses "insecure" here as
         // well.
         e.Password = "p"; e.PinSHA256 = "k"; e.Insecure = true; e.Fingerprint = "firefox";
       }, ProtocolAnyTLS,
       R"({"type":"anytls","tag":"T","server":"h.example","server_port":443,"password":"p",
           "tls":{"enabled":true,"certificate_public_key_sha256":["k"],
                  "utls":{"enabled":true,"fingerprint":"firefox"}}})"},
  };
  for (const auto& c : cases) {
    ServerEntry e = base(c.protocol);
    c.setup(e);
    // A copy from before the build, compared afterwards to show the builder only reads the entry.
    const ServerEntry before = e;
    auto got = outbound("T", e);
    // ASSERT stops the loop at the first case that fails to build, with its name.
    ASSERT_TRUE(got.ok()) << c.name;
    EXPECT_EQ(plain(*got), nlohmann::json::parse(c.want)) << c.name;
    EXPECT_EQ(e, before);
  }
}

TEST(OutboundTest, RefusesOtherProtocols) {
  // The test expects lower-case "vless", the empty string and upper-case "OPENVPN" all to be
  // refused, and the error to echo each protocol exactly, even when empty.
  for (std::string protocol : {"vless", "", "OPENVPN", "SHADOWSOCKS"}) {
    auto got = outbound("T", base(protocol));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text(), "unsupported route " + protocol);
  }
}

// openVPNEndpoint returns a Value, not a Result, so there is no ok check. The cases cover the
// cipher list rules and when credentials appear.
TEST(OpenVPNEndpointTest, WritesRemotesCiphersAndCredentials) {
  const Case cases[] = {
      {"two remotes, cipher already listed, no user", [](ServerEntry& e) {
         // Each remote is given as host, port, network, matching "server", "server_port" and
         // "network" in want.
         e.Remotes = {{"a", 1194, "udp"}, {"b", 443, "tcp"}};
         // A password without a username: want has no "password" key.
         e.Cipher = "AES-128-GCM"; e.Auth = "SHA256"; e.Password = "ignored";
         e.CACertificate = "CA"; e.ClientCertificate = "CERT"; e.ClientKey = "KEY";
       }, ProtocolOpenVPN,
       R"({"type":"openvpn-client","tag":"T","servers":[{"server":"a","server_port":1194,"network":"udp"},
           {"server":"b","server_port":443,"network":"tcp"}],"data_ciphers":["AES-256-GCM","AES-128-GCM"],
           "data_ciphers_fallback":"AES-128-GCM","auth":"SHA256","auth_retry":"nointeract",
           "tls":{"certificate":["CA"],"client_certificate":["CERT"],"client_key":["KEY"]}})"},
      {"third cipher and credentials", [](ServerEntry& e) {
         // A cipher outside the GCM pair is appended. Username and password both present bring in
         // both keys.
         e.Cipher = "AES-128-CBC"; e.Username = "vpn"; e.Password = "vpn";
       }, ProtocolOpenVPN,
       R"({"type":"openvpn-client","tag":"T","servers":[],"data_ciphers":["AES-256-GCM","AES-128-GCM","AES-128-CBC"],
           "data_ciphers_fallback":"AES-128-CBC","auth":"","auth_retry":"nointeract",
           "tls":{"certificate":[""],"client_certificate":[""],"client_key":[""]},"username":"vpn","password":"vpn"})"},
      {"empty cipher", [](ServerEntry&) {}, ProtocolOpenVPN,
       R"({"type":"openvpn-client","tag":"T","servers":[],"data_ciphers":["AES-256-GCM","AES-128-GCM"],
           "data_ciphers_fallback":"","auth":"","auth_retry":"nointeract",
           "tls":{"certificate":[""],"client_certificate":[""],"client_key":[""]}})"},
      {"cipher compared exactly", [](ServerEntry& e) { e.Cipher = "aes-256-gcm"; }, ProtocolOpenVPN,
       R"({"type":"openvpn-client","tag":"T","servers":[],"data_ciphers":["AES-256-GCM","AES-128-GCM","aes-256-gcm"],
           "data_ciphers_fallback":"aes-256-gcm","auth":"","auth_retry":"nointeract",
           "tls":{"certificate":[""],"client_certificate":[""],"client_key":[""]}})"},
  };
  for (const auto& c : cases) {
    ServerEntry e = base(c.protocol);
    c.setup(e);
    // Each case gets a fresh base entry, so setups do not leak into one another.
    EXPECT_EQ(plain(openVPNEndpoint("T", e)), nlohmann::json::parse(c.want)) << c.name;
  }
}

}  // namespace
}  // namespace calvimere::core
