/*
 * Makes test keys and certificates with OpenSSL: P-256 keys, self-signed certificates, a
 * self-signed CA, and server certificates the CA signs. Every OpenSSL step is checked, and any
 * failure aborts the process with the step's name rather than returning an error. An Identity
 * pairs a key with its certificate. It yields the certificate's DER public key, a base64 SHA-256
 * pin of that key, and PEM text.
 */
#include "testing/certs.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>

#include "base/encoding.h"

namespace calvimere::testing {

namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "test certificates: %s failed\n", what);
  std::abort();
}

void check(bool ok, const char* what) {
  if (!ok) die(what);
}

// The context needs both certificates: "hash" takes the subject key, and "keyid:always" takes the
// issuer's subject key identifier. X509_add_ext keeps its own copy, so the extension made here is
// freed.
void addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "X509V3_EXT_conf_nid");
  check(X509_add_ext(cert, ext, -1) == 1, "X509_add_ext");
  X509_EXTENSION_free(ext);
}

// Builds and signs one certificate; `issuer` null means self-signed.
Cert makeCert(const Key& key, const CertSpec& params, const Identity* issuer, bool isCA) {
  Cert cert(X509_new(), X509_free);
  check(cert != nullptr, "X509_new");
  X509* x = cert.get();
  // Version 2 is X.509 v3 (the field counts from zero), which the extensions need.
  check(X509_set_version(x, 2) == 1, "X509_set_version");
  unsigned char serial[16];
  check(RAND_bytes(serial, sizeof serial) == 1, "RAND_bytes");
  // Clearing the top bit keeps the 16-byte serial a positive DER integer.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  check(bn != nullptr && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x)) != nullptr, "serial");
  BN_free(bn);
  // X509_gmtime_adj shifts the current time by count() seconds, so negative values put the
  // validity in the past.
  check(X509_gmtime_adj(X509_getm_notBefore(x), static_cast<long>(params.notBefore.count())) != nullptr, "notBefore");
  check(X509_gmtime_adj(X509_getm_notAfter(x), static_cast<long>(params.notAfter.count())) != nullptr, "notAfter");
  check(X509_set_pubkey(x, key.get()) == 1, "X509_set_pubkey");
  X509_NAME* name = X509_get_subject_name(x);
  check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(params.commonName.c_str()), -1, -1, 0) == 1,
        "subject");
  // With no issuer, the certificate names and signs itself, so its issuer name equals its own
  // subject.
  X509* issuerCert = issuer != nullptr ? issuer->cert.get() : x;
  check(X509_set_issuer_name(x, X509_get_subject_name(issuerCert)) == 1, "issuer");
  addExt(x, issuerCert, NID_subject_key_identifier, "hash");
  if (issuer != nullptr) addExt(x, issuerCert, NID_authority_key_identifier, "keyid:always");
  if (isCA) {
    addExt(x, issuerCert, NID_basic_constraints, "critical,CA:TRUE");
    addExt(x, issuerCert, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExt(x, issuerCert, NID_basic_constraints, "critical,CA:FALSE");
    std::string san;
    auto add = [&san](std::string_view kind, const std::string& v) {
      if (!san.empty()) san.push_back(',');
      san.append(kind).append(v);
    };
    for (const auto& d : params.dnsNames) add("DNS:", d);
    for (const auto& ip : params.ipAddresses) add("IP:", ip);
    if (!san.empty()) addExt(x, issuerCert, NID_subject_alt_name, san);
    addExt(x, issuerCert, NID_ext_key_usage, "serverAuth");
  }
  EVP_PKEY* signer = issuer != nullptr ? issuer->key.get() : key.get();
  check(X509_sign(x, signer, EVP_sha256()) > 0, "X509_sign");
  return cert;
}

std::string pemOf(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  check(bio != nullptr && PEM_write_bio_X509(bio, cert) == 1, "PEM_write_bio_X509");
  char* data = nullptr;
  // The pointer is valid only while the BIO lives, so the bytes are copied before BIO_free.
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

}  // namespace

Key NewKey() {
  EVP_PKEY* k = EVP_EC_gen("P-256");
  check(k != nullptr, "EVP_EC_gen");
  return Key(k, EVP_PKEY_free);
}

CertSpec ExpiredSpec() {
  CertSpec s;
  // Valid from 72 hours ago until 24 hours ago, so any check of its dates rejects it as expired.
  s.notBefore = std::chrono::hours(-72);
  s.notAfter = std::chrono::hours(-24);
  return s;
}

std::string Identity::SPKI() const {
  unsigned char* der = nullptr;
  // With der null, i2d allocates the buffer itself, and that buffer must be released with
  // OPENSSL_free.
  int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert.get()), &der);
  check(n > 0, "i2d_X509_PUBKEY");
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
  OPENSSL_free(der);
  return out;
}

std::string Identity::Pin() const {
  std::string spki = SPKI();
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(spki.data()), spki.size(), digest);
  // A SHA-256 digest is 32 bytes, so the pin is 44 base64 characters and may contain '+', '/' and
  // '='.
  return base::EncodeBase64(std::string(reinterpret_cast<char*>(digest), sizeof digest));
}

std::string Identity::CertPEM() const { return pemOf(cert.get()); }

Identity SelfSigned(const Key& key, const CertSpec& params) { return Identity{key, makeCert(key, params, nullptr, false)}; }

Authority::Authority() {
  Key key = NewKey();
  CertSpec params;
  params.commonName = "Calvimere Test Authority";
  // The CA gets a fresh key and signs its own certificate, which carries keyCertSign so that it
  // can sign the certificates Issue makes.
  self_ = Identity{key, makeCert(key, params, nullptr, true)};
}

Identity Authority::Issue(const Key& key, const CertSpec& params) const {
  return Identity{key, makeCert(key, params, &self_, false)};
}

std::string Authority::CertPEM() const { return self_.CertPEM(); }

void Authority::WritePEM(const std::string& path) const {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << CertPEM();
  f.close();
  // The stream is checked after close(), so a failure while flushing is caught as well as a
  // failure to open.
  check(static_cast<bool>(f), "writing the CA file");
}

}  // namespace calvimere::testing
