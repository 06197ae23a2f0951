// Server-list refresh figure: one refresh over 10 sources (9 mirrors and the web API, on the scripted HTTPS service
// on the loopback) that each answer after the same delay, against that one delay. The sources are asked at once, so
// the ratio stays near 1 however many there are.
//
//   refresh_parallel_ratio   median wall time of a refresh / the delay of one source (goal: at most 1.2)
//
// CALVIMERE_BENCH_QUICK=1 runs 3 refreshes instead of 11 (each after one warm-up refresh).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/service/account_client.h"
#include "core/service/serverlist_holder.h"
#include "testing/account_world.h"

namespace {

using namespace calvimere;
using Clock = std::chrono::steady_clock;

}  // namespace

int main() {
  const char* quickEnv = std::getenv("CALVIMERE_BENCH_QUICK");
  bool quick = quickEnv != nullptr && std::string(quickEnv) == "1";
  int rounds = quick ? 3 : 11;
  constexpr auto delay = std::chrono::milliseconds(500);  // about what a distant mirror takes

  testing::AccountWorld w;
  auto now = std::make_shared<Clock::time_point>(Clock::now());
  w.listOptions.now = [now] { return *now; };
  w.listOptions.builtinMirrors.clear();
  for (int i = 1; i <= 9; i++) {
    std::string path = "/bench/" + std::to_string(i) + "/servers.json";
    w.listOptions.builtinMirrors.push_back(w.service.URL("localhost") + path);
  }
  w.listOptions.refreshLimit = std::chrono::seconds(20);
  w.listOptions.fetchLimit = std::chrono::seconds(18);

  std::vector<double> ratios;
  for (int r = 0; r <= rounds; r++) {  // round 0 warms up (library set-up, first loads of the CA file)
    // Every round offers a newer list, so each refresh also opens, stores and installs one.
    testing::FakeReply reply = testing::FakeReply::JSON(200, w.Envelope(r + 1));
    reply.delay = delay;
    for (int i = 1; i <= 9; i++) w.service.Answer("GET", "/bench/" + std::to_string(i) + "/servers.json", reply);
    w.service.Answer("GET", "/api/vpn/servers", reply);
    *now += std::chrono::hours(2);
    auto start = Clock::now();
    bool installed = w.list().Refresh(base::Context::Background(), w.account(), false);
    auto took = Clock::now() - start;
    if (!installed) {
      std::fprintf(stderr, "refresh_bench: round %d installed nothing\n", r);
      return 1;
    }
    double ratio = std::chrono::duration<double>(took).count() / std::chrono::duration<double>(delay).count();
    if (std::getenv("CALVIMERE_BENCH_VERBOSE") != nullptr) std::fprintf(stderr, "round %d: %.3f\n", r, ratio);
    if (r > 0) ratios.push_back(ratio);
  }
  std::sort(ratios.begin(), ratios.end());
  std::printf("refresh_parallel_ratio: %.3f\n", ratios[ratios.size() / 2]);
  return 0;
}
