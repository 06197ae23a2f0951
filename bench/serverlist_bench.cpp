// Server-list figure: opening a 1 MiB envelope (JSON, base64, signature check, decryption, payload reading and
// cleaning) against the cryptography alone, measured in the same run, rounds alternating:
//   open_server_list_ratio  against SHA-256 and AES-256-GCM decryption of the same decoded bytes plus one P-256
//                           signature verification (goal at most 5)
// CALVIMERE_BENCH_QUICK=1: fewer rounds.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "bench/full_list.h"
#include "core/serverlist/serverlist.h"
#include "testing/envelope.h"

namespace {

using namespace calvimere;
using Clock = std::chrono::steady_clock;

template <class F>
double bestSeconds(int rounds, F&& f) {
  double best = 1e9;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best;
}

}  // namespace

int main() {
  const bool quick = std::getenv("CALVIMERE_BENCH_QUICK") != nullptr;
  const int rounds = quick ? 5 : 40;
  const testing::EnvelopeMaker maker;

  const std::string payload = bench::fullPayload();
  const std::string data = maker.Seal(payload);
  const std::string sig = maker.Sign(data);
  const std::string envelope = testing::EnvelopeMaker::Compose(base::EncodeBase64(data), base::EncodeBase64(sig));
  if (!core::OpenServerList(envelope, maker.PublicKey(), maker.Key())) {
    std::fprintf(stderr, "serverlist_bench: the bench envelope does not open\n");
    return 1;
  }

  const std::string pubDER = *base::DecodeBase64(maker.PublicKey());
  const std::string key = *base::DecodeBase64(maker.Key());
  const unsigned char* pp = reinterpret_cast<const unsigned char*>(pubDER.data());
  EVP_PKEY* pub = d2i_PUBKEY(nullptr, &pp, static_cast<long>(pubDER.size()));
  std::string plain(data.size(), '\0');
  int sink = 0;

  const auto crypto = [&] {
    const auto* d = reinterpret_cast<const unsigned char*>(data.data());
    unsigned char digest[32];
    unsigned int len = 0;
    EVP_Digest(d, data.size(), digest, &len, EVP_sha256(), nullptr);
    EVP_PKEY_CTX* vctx = EVP_PKEY_CTX_new(pub, nullptr);
    EVP_PKEY_verify_init(vctx);
    sink += EVP_PKEY_verify(vctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(), digest, len);
    EVP_PKEY_CTX_free(vctx);
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    int n = 0;
    EVP_DecryptInit_ex(c, EVP_aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char*>(key.data()), d);
    EVP_DecryptUpdate(c, reinterpret_cast<unsigned char*>(plain.data()), &n, d + 12, static_cast<int>(data.size() - 28));
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16, const_cast<unsigned char*>(d + data.size() - 16));
    sink += EVP_DecryptFinal_ex(c, reinterpret_cast<unsigned char*>(plain.data()) + n, &n);
    EVP_CIPHER_CTX_free(c);
  };
  // Opened as the server list holder opens it, with the keys it read once. The opened list is freed after the clock
  // stops: the holder keeps it in force, so freeing it is no part of opening.
  const core::ServerListKeys keys(maker.PublicKey(), maker.Key());
  std::optional<decltype(core::OpenServerList(envelope, keys))> opened;
  const auto opening = [&] {
    opened.emplace(core::OpenServerList(envelope, keys));
    sink += *opened ? 1 : 0;
  };
  double cryptoBest = 1e9, open = 1e9;
  for (int r = 0; r < rounds; ++r) {
    cryptoBest = std::min(cryptoBest, bestSeconds(1, crypto));
    open = std::min(open, bestSeconds(1, opening));
    opened.reset();
  }
  EVP_PKEY_free(pub);
  if (sink != 3 * rounds) {
    std::fprintf(stderr, "serverlist_bench: a step of the cryptography or of the opening failed\n");
    return 1;
  }
  if (std::getenv("CALVIMERE_BENCH_VERBOSE") != nullptr) {
    std::fprintf(stderr, "envelope %zu bytes, cryptography %.3f ms, open %.3f ms\n", envelope.size(),
                 cryptoBest * 1e3, open * 1e3);
  }
  std::printf("open_server_list_ratio: %.2f\n", open / cryptoBest);
  return 0;
}
