#include "core/serverlist/serverlist.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <simdjson.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "base/encoding.h"
#include "core/serverlist/envelope.h"
#include "core/serverlist/serverlist_payload.h"

namespace calvimere::core {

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
std::shared_ptr<EVP_PKEY> ecPublicKey(const std::string& der) {
  const unsigned char* p = bytesOf(der);
  std::shared_ptr<EVP_PKEY> key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())), FreePKey());
  if (!key || p != bytesOf(der) + der.size()) return nullptr;
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_EC) return nullptr;
  return key;
}

// ECDSA (DER signature) over the SHA-256 digest of `data`.
bool verified(EVP_PKEY* key, const std::string& sig, std::string_view data) {
  std::unique_ptr<EVP_MD_CTX, FreeMDCtx> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1) return false;
  return EVP_DigestVerify(ctx.get(), bytesOf(sig), sig.size(), reinterpret_cast<const unsigned char*>(data.data()),
                          data.size()) == 1;
}

// AES-GCM (key of 16, 24 or 32 bytes): nonce first, tag last, no associated data. Decrypts the `size` bytes at `data`
// in place: the text is what follows the nonce.
std::optional<std::string_view> unsealed(const std::string& key, char* data, std::size_t size) {
  const EVP_CIPHER* cipher = nullptr;
  switch (key.size()) {
    case 16: cipher = EVP_aes_128_gcm(); break;
    case 24: cipher = EVP_aes_192_gcm(); break;
    case 32: cipher = EVP_aes_256_gcm(); break;
    default: return std::nullopt;
  }
  if (size < nonceSize + tagSize) return std::nullopt;
  const std::size_t textSize = size - nonceSize - tagSize;
  auto* bytes = reinterpret_cast<unsigned char*>(data);
  std::unique_ptr<EVP_CIPHER_CTX, FreeCipherCtx> ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonceSize), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, bytesOf(key), bytes) != 1) {
    return std::nullopt;
  }
  unsigned char* text = bytes + nonceSize;
  int n = 0;
  std::size_t done = 0;
  // EVP takes int lengths: feed the text in pieces.
  constexpr std::size_t piece = 1 << 30;
  while (done < textSize) {
    const std::size_t len = std::min(piece, textSize - done);
    if (EVP_DecryptUpdate(ctx.get(), text + done, &n, text + done, static_cast<int>(len)) != 1) return std::nullopt;
    done += static_cast<std::size_t>(n);
  }
  unsigned char tag[tagSize];
  std::memcpy(tag, bytes + size - tagSize, tagSize);
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tagSize), tag) != 1) return std::nullopt;
  if (EVP_DecryptFinal_ex(ctx.get(), text + done, &n) != 1) return std::nullopt;
  return std::string_view(data + nonceSize, textSize);
}

// Whether OpenSSL's queue holds a refused allocation since it was last cleared.
bool openSSLRanOutOfMemory() {
  bool found = false;
  while (const unsigned long e = ERR_get_error()) {
    if (ERR_GET_REASON(e) == ERR_GET_REASON(ERR_R_MALLOC_FAILURE)) found = true;
  }
  return found;
}

}  // namespace

struct ServerListKeys::read {
  std::shared_ptr<EVP_PKEY> verifyKey;
  std::string key;
};

ServerListKeys::ServerListKeys(std::string_view publicKey, std::string_view key) : publicKey_(publicKey), key_(key) {}

std::shared_ptr<const ServerListKeys::read> ServerListKeys::keys() const {
  std::lock_guard<std::mutex> lock(mu_);
  if (read_) return read_;
  auto pub = base::DecodeBase64(publicKey_);
  auto key = base::DecodeBase64(key_);
  if (!pub || !key) return nullptr;
  auto verifyKey = ecPublicKey(*pub);
  if (!verifyKey) return nullptr;
  read_ = std::make_shared<const read>(read{std::move(verifyKey), std::move(*key)});
  return read_;
}

std::optional<ServerListData> OpenServerList(std::string_view envelope, std::string_view publicKey,
                                             std::string_view key) {
  return OpenServerList(envelope, ServerListKeys(publicKey, key));
}

std::optional<ServerListData> OpenServerList(std::string_view envelope, const ServerListKeys& keys) {
  return OpenServerListCopy(envelope, keys).list;
}

ServerListOpening OpenServerListCopy(std::string_view envelope, const ServerListKeys& keys) {
  const ServerListOpening damaged{.list = std::nullopt, .damaged = true};
  // Keys that did not read open nothing, whatever the envelope holds.
  const auto k = keys.keys();
  if (!k) return {};
  auto parts = readEnvelopeText(envelope);
  if (!parts) return damaged;
  // The sealed bytes with room for simdjson's padding after them: decrypted and then parsed where they lie.
  std::string sealed(parts->data.size() / 4 * 3 + simdjson::SIMDJSON_PADDING, '\0');
  const auto sealedSize = base::DecodeBase64To(parts->data, sealed.data());
  auto sig = base::DecodeBase64(parts->sig);
  parts.reset();  // the envelope's reader is given back before the payload's takes its memory
  if (!sealedSize || !sig || *sealedSize <= nonceSize) return damaged;
  // OpenSSL answers a refused allocation as a failed check: only a failure without one is the bytes' doing.
  ERR_clear_error();
  if (!verified(k->verifyKey.get(), *sig, std::string_view(sealed.data(), *sealedSize))) {
    return {.list = std::nullopt, .damaged = !openSSLRanOutOfMemory()};
  }
  const auto plain = unsealed(k->key, sealed.data(), *sealedSize);
  if (!plain) return {.list = std::nullopt, .damaged = !openSSLRanOutOfMemory()};
  ServerListOpening opened{.list = payload::read(*plain, true), .damaged = false};
  opened.damaged = !opened.list;
  return opened;
}

}  // namespace calvimere::core
