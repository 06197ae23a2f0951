// Server-list envelopes for tests: a payload sealed with AES-GCM and signed with ECDSA P-256, with keys made in code.
//
//   testing::EnvelopeMaker maker;                             // fresh keys; EnvelopeMaker::Fixed() for fuzzing
//   std::string text = maker.Envelope(R"({"version":3,"links":[...]})");
//   auto list = core::OpenServerList(text, maker.PublicKey(), maker.Key());
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <openssl/evp.h>

namespace calvimere::testing {

class EnvelopeMaker {
 public:
  // A new random signing key and a new random 32-byte AES key.
  EnvelopeMaker();
  // The same keys in every run (for fuzz targets, whose inputs must replay).
  static EnvelopeMaker Fixed();

  // Base64 of the SubjectPublicKeyInfo (DER) and of the AES key, as OpenServerList takes them.
  const std::string& PublicKey() const { return publicKey_; }
  const std::string& Key() const { return keyB64_; }

  // {"data": base64(nonce | ciphertext | tag), "sig": base64(DER signature over the decoded data)}.
  std::string Envelope(std::string_view payload) const;

  // The pieces, for envelopes that are wrong in one place.
  // nonce | AES-GCM ciphertext | tag under `key` (raw bytes, 16/24/32 long); empty `key`: this maker's key.
  std::string Seal(std::string_view payload, std::string_view key = {}) const;
  // DER ECDSA signature over the SHA-256 of `bytes`.
  std::string Sign(std::string_view bytes) const;
  // The envelope text of already encoded members.
  static std::string Compose(std::string_view dataB64, std::string_view sigB64);

 private:
  struct FreeKey {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  };
  explicit EnvelopeMaker(std::unique_ptr<EVP_PKEY, FreeKey> key, std::string aesKey);

  std::shared_ptr<EVP_PKEY> key_;
  std::string aesKey_;
  std::string publicKey_;
  std::string keyB64_;
};

}  // namespace calvimere::testing
