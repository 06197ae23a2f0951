/*
 * Checks a TLS server by the SHA-256 of its leaf certificate's public key instead of by its chain.
 * installPinCheck hooks verifyPinned into an SSL_CTX. During each handshake, verifyPinned
 * serializes the leaf's SubjectPublicKeyInfo and passes it with the pin to MatchesPin. A refused
 * handshake leaves its reason in the shared pinCheck.
 */
#include "core/http/pin.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "base/encoding.h"
#include "base/text.h"

namespace calvimere::core {

namespace {

// Replaces OpenSSL's chain verification for pinned connections.
int verifyPinned(X509_STORE_CTX* store, void* arg) {
  auto* check = static_cast<pinCheck*>(arg);
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  if (leaf == nullptr) {
    check->refusal = "no certificate";
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  unsigned char* der = nullptr;
  // With a null output pointer, i2d_X509_PUBKEY allocates the DER buffer itself and returns its
  // length. That buffer must be released with OPENSSL_free once the comparison is done.
  int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(leaf), &der);
  if (n <= 0) {
    check->refusal = "x509: the certificate's public key cannot be read";
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  bool ok = MatchesPin(std::string_view(reinterpret_cast<const char*>(der), static_cast<std::size_t>(n)), check->pin);
  OPENSSL_free(der);
  if (!ok) {
    check->refusal = "not the Calvimere server";
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  X509_STORE_CTX_set_error(store, X509_V_OK);
  return 1;
}

}  // namespace

bool MatchesPin(std::string_view spki, std::string_view pin) {
  auto want = base::DecodeBase64(base::TrimSpace(pin));
  // A pin that fails to decode, or decodes to other than 32 bytes, makes every server fail the
  // check.
  if (!want || want->size() != SHA256_DIGEST_LENGTH) return false;
  unsigned char got[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(spki.data()), spki.size(), got);
  return CRYPTO_memcmp(got, want->data(), SHA256_DIGEST_LENGTH) == 0;
}

void installPinCheck(void* sslCtx, pinCheck* check) {
  auto* ctx = static_cast<SSL_CTX*>(sslCtx);
  // The library switched peer verification off; the handshake must still fail when the callback refuses.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, verifyPinned, check);
}

}  // namespace calvimere::core
