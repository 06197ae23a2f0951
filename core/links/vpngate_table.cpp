// The reader of the VPN Gate server table and of the OpenVPN profile carried in each row.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "base/text.h"
#include "core/links/vpngate.h"

namespace calvimere::core {

namespace {

// Fields of a row, counted from 1 as the table's columns are.
constexpr std::size_t kScoreField = 3;
constexpr std::size_t kCountryNameField = 6;
constexpr std::size_t kCountryCodeField = 7;
// Rows with fewer fields are skipped; the profile is always taken from the last field, so extra
// commas in a free-text column do not shift it.
constexpr std::size_t kMinFields = 15;

// Keeps empty fields: "a,,b" gives a, an empty field and b, and an empty input gives one empty
// field. The views point into s.
std::vector<std::string_view> splitCommas(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto comma = s.find(',');
    if (comma == std::string_view::npos) {
      out.push_back(s);
      return out;
    }
    out.push_back(s.substr(0, comma));
    s.remove_prefix(comma + 1);
  }
}

std::optional<vpnGateServer> readRow(std::string_view line) {
  // The mark is tested on the untrimmed line, so " #row" is still parsed as a row.
  if (!line.empty() && (line.front() == '*' || line.front() == '#')) return std::nullopt;
  const std::vector<std::string_view> fields = splitCommas(base::TrimSpace(line));
  if (fields.size() < kMinFields) return std::nullopt;
  const std::optional<std::string> profile = base::DecodeBase64(fields.back());
  if (!profile) return std::nullopt;

  const std::vector<std::string> remote = directive(*profile, "remote");
  // The first two words are host and port; a signed port such as +70000 parses as 70000.
  if (remote.size() < 2) return std::nullopt;
  const std::optional<std::int64_t> port = base::ParseInt(remote[1]);
  if (!port) return std::nullopt;

  vpnGateServer s;
  s.remote.Host = remote[0];
  s.remote.Port = *port;
  const std::vector<std::string> proto = directive(*profile, "proto");
  // Only a proto starting with "udp" (udp, udp6) gives UDP; tcp-client or no proto line gives TCP.
  s.remote.Network = !proto.empty() && proto[0].starts_with("udp") ? "udp" : "tcp";
  s.ca = block(*profile, "ca");
  s.cert = block(*profile, "cert");
  s.key = block(*profile, "key");
  s.countryCode = std::string(fields[kCountryCodeField - 1]);
  // The country name may be empty, and a non-numeric score becomes 0 below.
  if (s.ca.empty() || s.cert.empty() || s.key.empty() || s.countryCode.empty()) return std::nullopt;
  s.countryName = std::string(fields[kCountryNameField - 1]);
  s.score = base::ParseInt(fields[kScoreField - 1]).value_or(0);
  const std::vector<std::string> cipher = directive(*profile, "cipher");
  s.cipher = cipher.empty() ? "AES-128-CBC" : cipher[0];
  const std::vector<std::string> auth = directive(*profile, "auth");
  s.auth = auth.empty() ? "SHA1" : auth[0];
  return s;
}

}  // namespace

// Splits on LF; a bad row is skipped, but a line at or over maxLine ends the read.
std::vector<vpnGateServer> parseVPNGate(std::string_view table, std::size_t maxLine) {
  std::vector<vpnGateServer> out;
  while (!table.empty()) {
    const auto end = table.find('\n');
    std::string_view line = table.substr(0, end);
    // A line that does not fit the reader's buffer with its line feed ends the table; what came before counts.
    if (line.size() >= maxLine) break;
    table.remove_prefix(end == std::string_view::npos ? table.size() : end + 1);
    // The CR is removed only after the length check, so it counts toward maxLine.
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (auto s = readRow(line)) out.push_back(std::move(*s));
  }
  return out;
}

// Only the first trimmed line whose name is followed by a space matches; "remote-random", a bare
// "proto" or a tab after the name do not. Returns the words after the name, or nothing.
std::vector<std::string> directive(std::string_view profile, std::string_view name) {
  while (true) {
    const auto end = profile.find('\n');
    const std::string_view line = base::TrimSpace(profile.substr(0, end));
    if (line.size() > name.size() && line.starts_with(name) && line[name.size()] == ' ') {
      const std::vector<std::string_view> words = base::SplitFields(line);
      return {words.begin() + 1, words.end()};
    }
    if (end == std::string_view::npos) return {};
    profile.remove_prefix(end + 1);
  }
}

std::string block(std::string_view profile, std::string_view name) {
  // Appended rather than added up: g++ 12 at -O3 warns falsely (-Wrestrict) on "</" + std::string(name).
  std::string open = "<";
  open.append(name).append(">");
  std::string close = "</";
  close.append(name).append(">");
  const auto start = profile.find(open);
  if (start == std::string_view::npos) return "";
  const auto from = start + open.size();
  // The close is searched for after the open, so a stray closing tag before "<ca>" is ignored; a
  // missing tag gives an empty string, and found content is trimmed.
  const auto stop = profile.find(close, from);
  if (stop == std::string_view::npos) return "";
  return std::string(base::TrimSpace(profile.substr(from, stop - from)));
}

}  // namespace calvimere::core
