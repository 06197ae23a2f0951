// A server list of the size the service sends (its routing lists grow the envelope to 1 MiB: about 17,000 domains
// and 17,000 prefixes), shared by the figures that need one.
#pragma once

#include <cstddef>
#include <string>
#include <utility>

#include "base/encoding.h"
#include "base/json.h"
#include "testing/envelope.h"

namespace calvimere::bench {

inline constexpr std::size_t fullEnvelopeSize = 1 << 20;

// The payload of a list as the service sends it: 80 links over 8 locations, 8 account servers, remote settings and
// routing lists that make the text `target` bytes long.
inline std::string payloadOfSize(std::size_t target) {
  base::json::Value p = base::json::Value::object();
  p["version"] = 42;
  base::json::Value links = base::json::Value::array();
  for (int i = 0; i < 40; ++i) {
    links.push_back("hy2://pw@s" + std::to_string(i) + ".example.net:443?sni=s.example.net&insecure=1#Location%20" +
                    std::to_string(i % 8));
    links.push_back("vless://00000000-0000-4000-8000-000000000000@192.0.2." + std::to_string(i) +
                    ":443?encryption=none&flow=xtls-rprx-vision&security=reality&sni=www.example.com&fp=chrome"
                    "&pbk=AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA&sid=0123456789abcdef&type=tcp#Location%20" +
                    std::to_string(i % 8));
  }
  base::json::Value api = base::json::Value::array();
  for (int i = 0; i < 8; ++i) {
    base::json::Value a = base::json::Value::object();
    a["url"] = "https://api" + std::to_string(i) + ".example.net/";
    a["pin"] = "";
    api.push_back(a);
  }
  p["links"] = links;
  p["api"] = api;
  base::json::Value config = base::json::Value::object();
  config["website"] = "https://www.example.net";
  config["supportEmail"] = "support@example.net";
  config["dnsRemote"] = "8.8.8.8";
  p["config"] = config;
  base::json::Value routing = base::json::Value::object();
  base::json::Value domains = base::json::Value::array();
  base::json::Value ips = base::json::Value::array();
  std::size_t size = base::json::Write(p).size() + 64;
  for (unsigned i = 0; size < target; ++i) {
    std::string d = "*.service-" + std::to_string(i) + ".example" + std::to_string(i % 97) + ".com";
    std::string c = std::to_string(10 + i % 200) + "." + std::to_string(i / 200 % 256) + "." +
                    std::to_string(i % 256) + ".0/24";
    size += d.size() + c.size() + 6;
    domains.push_back(std::move(d));
    ips.push_back(std::move(c));
  }
  routing["vpnDomains"] = domains;
  routing["vpnIPs"] = ips;
  routing["directDomains"] = base::json::Value::array();
  p["routing"] = routing;
  return base::json::Write(p);
}

// The payload whose envelope text is 1 MiB: base64 grows the sealed bytes (nonce, payload, tag) by 4/3.
inline std::string fullPayload() { return payloadOfSize(fullEnvelopeSize * 3 / 4 - 28 - 120); }

// The envelope of `payload` sealed and signed with `maker`'s keys.
inline std::string envelopeOf(const testing::EnvelopeMaker& maker, const std::string& payload) {
  const std::string data = maker.Seal(payload);
  return testing::EnvelopeMaker::Compose(base::EncodeBase64(data), base::EncodeBase64(maker.Sign(data)));
}

}  // namespace calvimere::bench
