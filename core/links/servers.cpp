/*
 * Derives per-access-code credentials and groups server links into locations. ParseAccessCode
 * normalizes user input to a 12-character code. VLESSUUID, Hysteria2Password and DerivedAPIPath
 * each hash a fixed salt followed by their input with SHA-256, then format a prefix of the digest.
 * WithCode and ForCode copy entries with those credentials filled in. GroupLinks buckets parsed
 * links by their location name.
 */
#include "core/links/servers.h"

#include <openssl/evp.h>

#include <array>
#include <unordered_map>

#include "base/encoding.h"
#include "base/text.h"

namespace calvimere::core {
namespace {

constexpr std::string_view codeAlphabet = "ABCDEFGHJKMNPQRSTUVWXYZ23456789";
constexpr std::string_view vlessSalt = "kembrast/pqudz1/";
constexpr std::string_view hysteria2Salt = "kembrast/wofpelizq7/";
constexpr std::string_view apiSalt = "kembrast/zuvq/";

// SHA-256 of the salt immediately followed by the input.
std::array<unsigned char, 32> saltedSHA256(std::string_view salt, std::string_view input) {
  std::array<unsigned char, 32> digest{};
  unsigned int len = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx != nullptr) {
    if (EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1 || EVP_DigestUpdate(ctx, salt.data(), salt.size()) != 1 ||
        EVP_DigestUpdate(ctx, input.data(), input.size()) != 1 || EVP_DigestFinal_ex(ctx, digest.data(), &len) != 1) {
      digest.fill(0);
    }
    EVP_MD_CTX_free(ctx);
  }
  return digest;
}

std::string hexPrefix(const std::array<unsigned char, 32>& d, std::size_t n) {
  return base::Hex(std::string_view(reinterpret_cast<const char*>(d.data()), n));
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

std::string ParseAccessCode(std::string_view text) {
  std::string upper = base::ToUpper(text), code;
  for (char c : upper) {
    if (c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '-') continue;
    code.push_back(c);
  }
  // Case, blanks and dashes are dropped before the length test. For example, "abcd-efgh-jkmn"
  // becomes "ABCDEFGHJKMN": 12 characters, all in the alphabet. Any other length, or any character
  // outside the alphabet, yields an empty string.
  if (code.size() != 12) return "";
  for (char c : code) {
    if (codeAlphabet.find(c) == std::string_view::npos) return "";
  }
  return code;
}

std::string VLESSUUID(std::string_view code) {
  auto d = saltedSHA256(vlessSalt, code);
  // Sets the version nibble to 4 and the top variant bits to 10, so the 16 digest bytes form a
  // well-formed random-style UUID.
  d[6] = static_cast<unsigned char>((d[6] & 0x0f) | 0x40);
  d[8] = static_cast<unsigned char>((d[8] & 0x3f) | 0x80);
  // 16 bytes give 32 hex digits, split 8-4-4-4-12.
  std::string hex = hexPrefix(d, 16);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

// The first 16 digest bytes, as 32 hex digits.
std::string Hysteria2Password(std::string_view code) { return hexPrefix(saltedSHA256(hysteria2Salt, code), 16); }

std::string DerivedAPIPath(std::string_view pin) {
  std::string path = "/";
  // 8 digest bytes give 16 hex digits, so the path is "/" followed by 16 characters.
  path += hexPrefix(saltedSHA256(apiSalt, pin), 8);
  return path;
}

ServerEntry WithCode(const ServerEntry& e, std::string_view code) {
  ServerEntry out = e;
  if (e.Protocol == ProtocolVLESS) {
    out.UUID = VLESSUUID(code);
  } else if (e.Protocol == ProtocolHysteria2 || e.Protocol == ProtocolAnyTLS) {
    out.Password = Hysteria2Password(code);
  }
  return out;
}

std::vector<OwnServer> ForCode(const std::vector<OwnServer>& servers, std::string_view code) {
  std::vector<OwnServer> out;
  out.reserve(servers.size());
  for (const auto& s : servers) {
    OwnServer o{s.ID, s.Name, {}};
    o.Entries.reserve(s.Entries.size());
    for (const auto& e : s.Entries) o.Entries.push_back(WithCode(e, code));
    out.push_back(std::move(o));
  }
  return out;
}

std::string LocationName(std::string_view name) {
  name = base::TrimSpace(name);
  // Each suffix is tested once, in this order, with blanks trimmed after each. "Tokyo CDN UDP"
  // becomes "Tokyo", but "Tokyo UDP CDN" becomes "Tokyo UDP".
  for (std::string_view suffix : {" UDP", " CDN", " TLS"}) {
    if (endsWith(name, suffix)) name.remove_suffix(suffix.size());
    name = base::TrimSpace(name);
  }
  return std::string(name);
}

base::Result<ServerEntry> ReadLink(std::string_view link) { return ParseLink(link, TierPaid, ""); }

std::vector<OwnServer> GroupLinks(const std::vector<std::string>& links) {
  std::vector<OwnServer> out;
  std::unordered_map<std::string, std::size_t> index;  // key -> position in `out`
  for (const auto& link : links) {
    auto e = ReadLink(link);
    if (!e) continue;
    std::string key = LocationName(e->Name);
    // A link whose name reduces to nothing is grouped by its host.
    if (key.empty()) key = e->Host;
    // Locations keep the order of their first link, and later links with the same key join that
    // location.
    auto [it, added] = index.try_emplace(key, out.size());
    if (added) out.push_back(OwnServer{"own:" + key, key, {}});
    out[it->second].Entries.push_back(std::move(*e));
  }
  return out;
}

std::string hostForURL(std::string_view host) {
  // A colon marks an IPv6 literal, which a URL needs in brackets.
  if (host.find(':') == std::string_view::npos) return std::string(host);
  std::string out = "[";
  out += host;
  out += ']';
  return out;
}

std::string endpointFor(const ServerEntry& e) {
  std::string url = "https://";
  url += hostForURL(e.Host);
  // The API port is fixed at 8443, and the path is derived from the entry's pin.
  url += ":8443";
  url += DerivedAPIPath(e.PinSHA256);
  return url;
}

}  // namespace calvimere::core
