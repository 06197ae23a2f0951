// Keys and X.509 certificates made in memory for the test servers of one run: self-signed identities (fresh,
// expired, any key) and a small private certificate authority for clients that verify the ordinary way.
//
//   testing::Identity id = testing::SelfSigned(testing::NewKey());
//   std::string pin = id.Pin();                        // standard base64 of the SHA-256 of the public key
//   testing::Authority ca;
//   testing::Identity leaf = ca.Issue(testing::NewKey(), {.dnsNames = {"localhost"}});
//   ca.WritePEM(dir + "/ca.pem");                      // for a client's CA file
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace calvimere::testing {

using Key = std::shared_ptr<EVP_PKEY>;
using Cert = std::shared_ptr<X509>;

// A new EC P-256 key.
Key NewKey();

// What a certificate says about its holder. Validity is relative to now.
struct CertSpec {
  std::string commonName = "localhost";
  std::vector<std::string> dnsNames = {"localhost"};
  std::vector<std::string> ipAddresses = {"127.0.0.1"};
  std::chrono::seconds notBefore = std::chrono::hours(-1);
  std::chrono::seconds notAfter = std::chrono::hours(48);
};

// An expired validity window (ended a day ago).
CertSpec ExpiredSpec();

// A key with its certificate, as a TLS server presents them.
struct Identity {
  Key key;
  Cert cert;

  // DER SubjectPublicKeyInfo of the certificate's key.
  std::string SPKI() const;
  // Standard base64 of the SHA-256 of SPKI(), 44 characters: the pin form the server list carries.
  std::string Pin() const;
  std::string CertPEM() const;
};

// A certificate for `key` signed by that same key.
Identity SelfSigned(const Key& key, const CertSpec& params = {});

// A private certificate authority; its certificate is what a client's CA file holds.
class Authority {
 public:
  Authority();
  Identity Issue(const Key& key, const CertSpec& params = {}) const;
  std::string CertPEM() const;
  // Writes CertPEM() to `path` (overwriting it); aborts the test program on failure.
  void WritePEM(const std::string& path) const;

 private:
  Identity self_;
};

}  // namespace calvimere::testing
