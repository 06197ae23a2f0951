// Release-download figures: a release served by the scripted HTTPS service on the loopback is downloaded by
// DownloadApp (part file, SHA-256 while writing, size and digest checks), and the same file by a plain libcurl
// transfer to /dev/null, in turns.
//
//   download_rss_growth_kb      peak growth of the resident set during the download (goal: below 2048)
//   download_throughput_ratio   DownloadApp's rate against the plain transfer's (goal: at least 0.9)
//
// CALVIMERE_BENCH_QUICK=1 downloads 32 MiB instead of 200 MiB.
#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <curl/curl.h>

#include "base/encoding.h"
#include "core/core.h"
#include "core/serverlist/serverlist.h"
#include "testing/account_world.h"

namespace {

using namespace calvimere;
using Clock = std::chrono::steady_clock;

long rssKB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

// The digest of the generated body, computed in pieces so no copy of the release is held.
std::string digestOf(std::size_t size) {
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  EVP_DigestInit_ex(c, EVP_sha256(), nullptr);
  constexpr std::size_t piece = 1 << 20;
  for (std::size_t off = 0; off < size; off += piece) {
    const std::string part = testing::GeneratedBytes(off, std::min(piece, size - off));
    EVP_DigestUpdate(c, part.data(), part.size());
  }
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(c, d, &n);
  EVP_MD_CTX_free(c);
  return base::Hex(std::string_view(reinterpret_cast<const char*>(d), n));
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::size_t discard(char*, std::size_t size, std::size_t n, void*) { return size * n; }

// The same exchange without anything of the core: TLS on the loopback, the body thrown away.
double plainSeconds(const std::string& url) {
  CURL* c = curl_easy_init();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
  curl_slist* h = curl_slist_append(nullptr, "Authorization: Bearer tok");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, h);
  const auto start = Clock::now();
  const CURLcode rc = curl_easy_perform(c);
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  curl_slist_free_all(h);
  curl_easy_cleanup(c);
  if (rc != CURLE_OK) {
    std::fprintf(stderr, "download_bench: plain transfer failed: %s\n", curl_easy_strerror(rc));
    std::exit(1);
  }
  return secs;
}

}  // namespace

int main() {
  const char* quickEnv = std::getenv("CALVIMERE_BENCH_QUICK");
  const bool quick = quickEnv != nullptr && std::string_view(quickEnv) == "1";
  const std::size_t size = (quick ? 32u : 200u) << 20;
  const int rounds = quick ? 3 : 5;

  testing::AccountWorld world;
  world.service.Answer("GET", "/api/app/download", testing::FakeReply::Generated(size));
  core::Env env{.DataDir = world.dataDir + "/data", .Version = "1.0.0-1", .VersionCode = 1, .Platform = "linux",
                .OSName = "Debian", .DeviceName = "bench", .AppImage = false};
  core::CoreOptions options;
  options.list = world.ListOptions();
  options.list.builtinLinks = {};
  options.account = world.ClientOptions();
  auto made = core::Core::New(env, options);
  if (!made) {
    std::fprintf(stderr, "download_bench: %s\n", made.error().text().c_str());
    return 1;
  }
  core::Core& c = **made;
  testing::ListPayload payload;
  payload.version = 2;
  payload.api = {world.Endpoint()};
  c.list().set(*core::OpenServerList(world.Envelope(payload), world.maker.PublicKey(), world.maker.Key()));
  (void)c.UpdateState([](core::State& s) { s.Token = "tok"; });

  const core::AppRelease release{.VersionCode = 2, .VersionName = "", .Notes = "", .SHA256 = digestOf(size),
                                 .Size = static_cast<std::int64_t>(size), .Platform = "linux-x64"};
  const std::string dest = env.DataDir + "/release.bin";
  const std::string url = world.service.URL() + "/api/app/download?platform=linux-x64";

  std::vector<double> coreTimes;
  std::vector<double> plainTimes;
  long growth = 0;
  for (int r = 0; r < rounds; ++r) {
    plainTimes.push_back(plainSeconds(url));
    const long before = rssKB();
    // The resident set is sampled on a thread of its own, so the download pays nothing for the measurement.
    std::atomic<bool> running{true};
    std::atomic<long> peak{before};
    std::thread sampler([&] {
      while (running.load()) {
        peak.store(std::max(peak.load(), rssKB()));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    std::int64_t calls = 0;
    const auto start = Clock::now();
    auto done = c.DownloadApp(base::Context::Background().WithTimeout(std::chrono::minutes(5)), release, dest,
                              [&](double) { ++calls; });
    coreTimes.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    running.store(false);
    sampler.join();
    peak.store(std::max(peak.load(), rssKB()));
    if (!done) {
      std::fprintf(stderr, "download_bench: %s\n", done.error().text().c_str());
      return 1;
    }
    if (calls == 0) {
      std::fprintf(stderr, "download_bench: no progress reported\n");
      return 1;
    }
    growth = std::max(growth, peak.load() - before);
    ::unlink(dest.c_str());
  }
  std::printf("download_rss_growth_kb: %ld\n", growth);
  // Medians of rounds taken in turns, so a burst of load on the machine sways neither side alone.
  std::printf("download_throughput_ratio: %.2f\n", median(plainTimes) / median(coreTimes));
  return 0;
}
