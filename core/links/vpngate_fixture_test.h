// Rows of a VPN Gate server table for tests: OpenVPN profiles made from a few knobs, rows in the table's column
// layout, and a whole table with its header and end lines.
#pragma once

#include <string>
#include <vector>

#include "base/encoding.h"

namespace calvimere::core::test {

struct profileSpec {
  std::string remote = "198.51.100.1 443";  // arguments of the "remote" line; empty: no such line
  std::string proto = "tcp";                // empty: no "proto" line
  std::string cipher;                       // empty: no "cipher" line
  std::string auth;                         // empty: no "auth" line
  std::string ca = "CA-1", cert = "CERT-1", key = "KEY-1";
  bool closeKey = true;  // false: the key block has no closing tag
};

inline std::string profileText(const profileSpec& p) {
  std::string s = "client\r\ndev tun\r\n";
  if (!p.proto.empty()) s += "proto " + p.proto + "\r\n";
  if (!p.remote.empty()) s += "remote " + p.remote + "\r\n";
  if (!p.cipher.empty()) s += "cipher " + p.cipher + "\r\n";
  if (!p.auth.empty()) s += "auth " + p.auth + "\r\n";
  s += "resolv-retry infinite\r\nnobind\r\n";
  s += "<ca>\r\n" + p.ca + "\r\n</ca>\r\n";
  s += "<cert>\r\n" + p.cert + "\r\n</cert>\r\n";
  s += "<key>\r\n" + p.key + "\r\n" + (p.closeKey ? "</key>\r\n" : "");
  return s;
}

struct rowSpec {
  std::string code = "JP";
  std::string name = "Japan";
  std::string score = "1000";
  std::string message = "";  // the free-text column (may hold commas)
  profileSpec profile = {};
};

// HostName,IP,Score,Ping,Speed,CountryLong,CountryShort,NumVpnSessions,Uptime,TotalUsers,TotalTraffic,LogType,
// Operator,Message,OpenVPN_ConfigData_Base64
inline std::string rowText(const rowSpec& r) {
  return "public-vpn-1,198.51.100.1," + r.score + ",12,100000000," + r.name + "," + r.code +
         ",3,600000,1000,9000000,2weeks,Operator," + r.message + "," + base::EncodeBase64(profileText(r.profile));
}

inline std::string tableText(const std::vector<std::string>& rows) {
  std::string s =
      "*vpn_servers\r\n#HostName,IP,Score,Ping,Speed,CountryLong,CountryShort,NumVpnSessions,Uptime,TotalUsers,"
      "TotalTraffic,LogType,Operator,Message,OpenVPN_ConfigData_Base64\r\n";
  for (const std::string& r : rows) s += r + "\r\n";
  return s + "*\r\n";
}

}  // namespace calvimere::core::test
