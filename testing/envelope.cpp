/*
 * Makes signed, encrypted envelopes for tests from a P-256 signing key and an AES key, either
 * random or the same on every run (Fixed). Seal encrypts with AES-GCM into nonce, ciphertext and
 * tag. Sign makes an ECDSA SHA-256 signature. Envelope signs the sealed bytes and joins both,
 * base64-encoded, as the JSON fields "data" and "sig".
 */
#include "testing/envelope.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <stdexcept>

#include "base/encoding.h"
#include "base/json.h"

namespace calvimere::testing {

namespace {

// Each OpenSSL failure becomes a runtime_error naming the step, so a test fails loudly rather than
// sealing garbage.
[[noreturn]] void fail(const char* what) { throw std::runtime_error(std::string("envelope maker: ") + what); }

const unsigned char* bytesOf(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

std::string randomBytes(std::size_t n) {
  std::string b(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(b.data()), static_cast<int>(n)) != 1) fail("RAND_bytes");
  return b;
}

EVP_PKEY* newP256() {
  EVP_PKEY* k = EVP_EC_gen("P-256");
  if (k == nullptr) fail("EVP_EC_gen");
  return k;
}

// The P-256 key whose private scalar is `scalar` (32 bytes, big-endian).
EVP_PKEY* p256FromScalar(std::string_view scalar) {
  EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
  BIGNUM* priv = BN_bin2bn(bytesOf(scalar), static_cast<int>(scalar.size()), nullptr);
  EC_POINT* pub = group ? EC_POINT_new(group) : nullptr;
  // Building a key pair from data needs the public point as well as the scalar, so it is derived
  // as scalar times the curve's generator.
  if (!group || !priv || !pub || EC_POINT_mul(group, pub, priv, nullptr, nullptr, nullptr) != 1) fail("EC_POINT_mul");
  unsigned char point[65];
  // 65 bytes hold an uncompressed P-256 point: one prefix byte plus the 32-byte X and Y.
  const std::size_t pointLen = EC_POINT_point2oct(group, pub, POINT_CONVERSION_UNCOMPRESSED, point, sizeof point, nullptr);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  if (!bld || OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, priv) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point, pointLen) != 1) {
    fail("OSSL_PARAM_BLD");
  }
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* key = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx) != 1 ||
      EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_KEYPAIR, params) != 1) {
    fail("EVP_PKEY_fromdata");
  }
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  EC_POINT_free(pub);
  BN_free(priv);
  EC_GROUP_free(group);
  return key;
}

std::string publicDER(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  // With *der null, i2d_PUBKEY allocates the buffer itself, which is why it is released with
  // OPENSSL_free.
  const int n = i2d_PUBKEY(key, &der);
  if (n <= 0) fail("i2d_PUBKEY");
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
  OPENSSL_free(der);
  return out;
}

}  // namespace

EnvelopeMaker::EnvelopeMaker() : EnvelopeMaker(std::unique_ptr<EVP_PKEY, FreeKey>(newP256()), randomBytes(32)) {}

// Scalar bytes 01..20 (hex) and AES bytes a0..bf give the same keys and public key every run;
// Seal's nonce and the ECDSA signature still change per call.
EnvelopeMaker EnvelopeMaker::Fixed() {
  std::string scalar(32, '\0');
  std::string aes(32, '\0');
  for (int i = 0; i < 32; ++i) {
    scalar[static_cast<std::size_t>(i)] = static_cast<char>(i + 1);
    aes[static_cast<std::size_t>(i)] = static_cast<char>(0xa0 + i);
  }
  return EnvelopeMaker(std::unique_ptr<EVP_PKEY, FreeKey>(p256FromScalar(scalar)), aes);
}

// The public key is kept as base64 of its DER SubjectPublicKeyInfo, and the AES key as base64 of
// its raw bytes.
EnvelopeMaker::EnvelopeMaker(std::unique_ptr<EVP_PKEY, FreeKey> key, std::string aesKey)
    : key_(key.release(), FreeKey{}),
      aesKey_(std::move(aesKey)),
      publicKey_(base::EncodeBase64(publicDER(key_.get()))),
      keyB64_(base::EncodeBase64(aesKey_)) {}

std::string EnvelopeMaker::Seal(std::string_view payload, std::string_view key) const {
  // An empty key means the maker's own; 16, 24 or 32 bytes pick AES-128, -192 or -256, and any
  // other length throws.
  if (key.empty()) key = aesKey_;
  const EVP_CIPHER* cipher = key.size() == 16   ? EVP_aes_128_gcm()
                             : key.size() == 24 ? EVP_aes_192_gcm()
                             : key.size() == 32 ? EVP_aes_256_gcm()
                                                : nullptr;
  if (cipher == nullptr) fail("AES key length");
  // Layout: 12-byte random nonce, then ciphertext as long as the payload, then a 16-byte tag; a
  // 5-byte payload seals to 33 bytes.
  std::string out = randomBytes(12);
  out.resize(12 + payload.size() + 16);
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  int total = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx, cipher, nullptr, bytesOf(key), o) != 1 ||
      EVP_EncryptUpdate(ctx, o + 12, &n, bytesOf(payload), static_cast<int>(payload.size())) != 1) {
    fail("EVP_EncryptUpdate");
  }
  total = n;
  // GCM emits no bytes at Final, so the tag lands right after the ciphertext at 12 + payload size.
  if (EVP_EncryptFinal_ex(ctx, o + 12 + total, &n) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, o + 12 + payload.size()) != 1) {
    fail("EVP_EncryptFinal_ex");
  }
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

std::string EnvelopeMaker::Sign(std::string_view bytes) const {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::size_t len = 0;
  // The first call only reports the largest signature size; the second writes it, and resize trims
  // to the DER length actually produced.
  if (!ctx || EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key_.get()) != 1 ||
      EVP_DigestSign(ctx, nullptr, &len, bytesOf(bytes), bytes.size()) != 1) {
    fail("EVP_DigestSign");
  }
  std::string sig(len, '\0');
  if (EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len, bytesOf(bytes), bytes.size()) != 1) {
    fail("EVP_DigestSign");
  }
  sig.resize(len);
  EVP_MD_CTX_free(ctx);
  return sig;
}

std::string EnvelopeMaker::Compose(std::string_view dataB64, std::string_view sigB64) {
  base::json::Value v = base::json::Value::object();
  v["data"] = std::string(dataB64);
  v["sig"] = std::string(sigB64);
  return base::json::Write(v);
}

// The signature covers the sealed bytes (nonce, ciphertext, tag), not the plaintext payload.
std::string EnvelopeMaker::Envelope(std::string_view payload) const {
  const std::string data = Seal(payload);
  return Compose(base::EncodeBase64(data), base::EncodeBase64(Sign(data)));
}

}  // namespace calvimere::testing
