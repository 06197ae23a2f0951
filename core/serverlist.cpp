#include "core/serverlist.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <memory>
#include <unordered_set>

#include "base/encoding.h"
#include "base/json.h"
#include "base/text.h"
#include "core/envelope.h"
#include "core/netaddr.h"
#include "core/servers.h"

namespace calvimere::core {

namespace json = base::json;

namespace {

constexpr std::size_t nonceSize = 12;
constexpr std::size_t tagSize = 16;

struct FreePKey {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct FreeMDCtx {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct FreeCipherCtx {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

const unsigned char* bytesOf(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// An EC public key from a SubjectPublicKeyInfo that uses every byte of `der`.
std::unique_ptr<EVP_PKEY, FreePKey> ecPublicKey(const std::string& der) {
  const unsigned char* p = bytesOf(der);
  std::unique_ptr<EVP_PKEY, FreePKey> key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
  if (!key || p != bytesOf(der) + der.size()) return nullptr;
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_EC) return nullptr;
  return key;
}

// ECDSA (DER signature) over the SHA-256 digest of `data`.
bool verified(EVP_PKEY* key, const std::string& sig, const std::string& data) {
  std::unique_ptr<EVP_MD_CTX, FreeMDCtx> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1) return false;
  return EVP_DigestVerify(ctx.get(), bytesOf(sig), sig.size(), bytesOf(data), data.size()) == 1;
}

// AES-GCM (key of 16, 24 or 32 bytes): nonce first, tag last, no associated data.
std::optional<std::string> unsealed(const std::string& key, const std::string& data) {
  const EVP_CIPHER* cipher = nullptr;
  switch (key.size()) {
    case 16: cipher = EVP_aes_128_gcm(); break;
    case 24: cipher = EVP_aes_192_gcm(); break;
    case 32: cipher = EVP_aes_256_gcm(); break;
    default: return std::nullopt;
  }
  if (data.size() < nonceSize + tagSize) return std::nullopt;
  const std::size_t textSize = data.size() - nonceSize - tagSize;
  std::unique_ptr<EVP_CIPHER_CTX, FreeCipherCtx> ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonceSize), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, bytesOf(key), bytesOf(data)) != 1) {
    return std::nullopt;
  }
  std::string plain(textSize, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  int n = 0;
  std::size_t done = 0;
  // EVP takes int lengths: feed the text in pieces.
  constexpr std::size_t piece = 1 << 30;
  while (done < textSize) {
    const std::size_t len = std::min(piece, textSize - done);
    if (EVP_DecryptUpdate(ctx.get(), out + done, &n, bytesOf(data) + nonceSize + done, static_cast<int>(len)) != 1) {
      return std::nullopt;
    }
    done += static_cast<std::size_t>(n);
  }
  std::string tag = data.substr(data.size() - tagSize);
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tagSize), tag.data()) != 1) {
    return std::nullopt;
  }
  if (EVP_DecryptFinal_ex(ctx.get(), out + done, &n) != 1) return std::nullopt;
  return plain;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// ^\d{1,3}(\.\d{1,3}){3}$
bool dottedQuad(std::string_view s) {
  int groups = 0;
  std::size_t i = 0;
  for (;;) {
    std::size_t digits = 0;
    while (i < s.size() && isDigit(s[i]) && digits < 4) {
      ++i;
      ++digits;
    }
    if (digits == 0 || digits > 3) return false;
    if (++groups == 4) return i == s.size();
    if (i >= s.size() || s[i] != '.') return false;
    ++i;
  }
}

// ^([a-z0-9_]([a-z0-9_-]*[a-z0-9_])?\.)+[a-z0-9-]{2,}$ ("." belongs to no label class, so labels split cleanly).
bool domainName(std::string_view s) {
  auto inner = [](char c) { return (c >= 'a' && c <= 'z') || isDigit(c) || c == '_' || c == '-'; };
  const std::size_t lastDot = s.rfind('.');
  if (lastDot == std::string_view::npos) return false;
  const std::string_view last = s.substr(lastDot + 1);
  if (last.size() < 2) return false;
  for (char c : last) {
    if (!(inner(c) && c != '_')) return false;
  }
  std::string_view labels = s.substr(0, lastDot + 1);
  while (!labels.empty()) {
    const std::size_t dot = labels.find('.');
    const std::string_view label = labels.substr(0, dot);
    if (label.empty() || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      if (!inner(c)) return false;
    }
    labels.remove_prefix(dot + 1);
  }
  return true;
}

bool readAPI(const json::Value& v, std::vector<APIServer>& out) {
  if (!v.is_array()) return false;
  for (const auto& item : v) {
    APIServer a;
    if (!item.is_null()) {
      json::Fields f(item);
      f.Text("url", a.URL).Text("pin", a.Pin);
      if (!f.ok()) return false;
    }
    out.push_back(std::move(a));
  }
  return true;
}

bool readRouting(const json::Value& v, RoutingLists& out) {
  json::Fields f(v);
  f.Texts("vpnDomains", out.VPNDomains).Texts("vpnIPs", out.VPNIPs).Texts("directDomains", out.DirectDomains);
  return f.ok();
}

std::vector<APIServer> acceptedAPI(const std::vector<APIServer>& received) {
  std::vector<APIServer> out;
  for (const auto& a : received) {
    std::string_view url = a.URL;
    while (!url.empty() && url.back() == '/') url.remove_suffix(1);
    if (url.substr(0, 8) != "https://") continue;
    if (a.Pin.empty() && hostIsIP(url)) continue;
    out.push_back(APIServer{std::string(url), a.Pin});
  }
  return out;
}

}  // namespace

std::optional<ServerListData> readServerListPayload(std::string_view plaintext) {
  auto doc = json::Parse(plaintext);
  if (!doc || !doc->is_object()) return std::nullopt;
  json::Fields f(*doc);
  std::optional<std::int64_t> version;
  std::vector<std::string> links;
  f.Int("version", version).Texts("links", links);
  if (!f.ok() || !version) return std::nullopt;

  std::vector<APIServer> api;
  RoutingLists routing;
  AppConfig config;
  if (const json::Value* v = f.Get("api"); v && !readAPI(*v, api)) return std::nullopt;
  if (const json::Value* v = f.Get("routing"); v && !readRouting(*v, routing)) return std::nullopt;
  if (const json::Value* v = f.Get("config"); v && !readAppConfig(*v, config)) return std::nullopt;

  if (links.empty() || GroupLinks(links).empty()) return std::nullopt;
  ServerListData list;
  list.Version = *version;
  list.API = acceptedAPI(api);
  list.Links = std::move(links);
  list.Routing.VPNDomains = cleanDomains(routing.VPNDomains);
  list.Routing.VPNIPs = cleanCIDRs(routing.VPNIPs);
  list.Routing.DirectDomains = cleanDomains(routing.DirectDomains);
  list.Config = cleanAppConfig(config);
  return list;
}

std::optional<ServerListData> OpenServerList(std::string_view envelope, std::string_view publicKey,
                                             std::string_view key) {
  auto parts = readEnvelope(envelope);
  if (!parts) return std::nullopt;
  auto data = base::DecodeBase64(parts->data);
  auto sig = base::DecodeBase64(parts->sig);
  auto pub = base::DecodeBase64(publicKey);
  auto aesKey = base::DecodeBase64(key);
  if (!data || !sig || !pub || !aesKey || data->size() <= nonceSize) return std::nullopt;

  auto verifyKey = ecPublicKey(*pub);
  if (!verifyKey || !verified(verifyKey.get(), *sig, *data)) return std::nullopt;
  auto plain = unsealed(*aesKey, *data);
  if (!plain) return std::nullopt;
  return readServerListPayload(*plain);
}

std::optional<std::vector<std::string>> cleanDomains(const std::optional<std::vector<std::string>>& in) {
  if (!in) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(in->size());  // never reallocated, so the views in `taken` stay valid
  std::unordered_set<std::string_view> taken;
  std::string name;
  for (const auto& entry : *in) {
    // Plain ASCII (the usual case) trims and lower-cases the same without a round through Unicode.
    if (std::all_of(entry.begin(), entry.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
      const std::string_view t = base::TrimSpace(entry);
      name.assign(t);
      for (char& c : name) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
    } else {
      name = base::ToLower(base::TrimSpace(entry));
    }
    std::string_view v = name;
    if (!v.empty() && v.front() == '*') v.remove_prefix(1);
    if (!v.empty() && v.front() == '.') v.remove_prefix(1);
    if (!domainName(v) || taken.count(v) != 0) continue;
    out.emplace_back(v);
    taken.insert(out.back());
  }
  return out;
}

std::optional<std::vector<std::string>> cleanCIDRs(const std::optional<std::vector<std::string>>& in) {
  if (!in) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& entry : *in) {
    const std::string_view t = base::TrimSpace(entry);
    if (auto p = parsePrefix(t)) {
      const IPPrefix m = maskPrefix(*p);
      out.push_back(formatIP(m.addr) + "/" + std::to_string(m.length));
    } else if (auto a = parseIP(t)) {
      out.push_back(formatIP(*a) + "/" + std::to_string(a->bits()));
    }
  }
  return out;
}

bool hostIsIP(std::string_view address) {
  std::string_view h = address;
  if (h.substr(0, 8) == "https://") h.remove_prefix(8);
  h = h.substr(0, h.find('/'));
  if (!h.empty() && h.front() == '[') {
    h.remove_prefix(1);
    h = h.substr(0, h.find(']'));
  } else if (const std::size_t colon = h.rfind(':'); colon != std::string_view::npos) {
    h = h.substr(0, colon);
  }
  return h.find(':') != std::string_view::npos || dottedQuad(h);
}

}  // namespace calvimere::core
