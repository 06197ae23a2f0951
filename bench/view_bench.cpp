// The view against the size of the server list: one View() of a logged-in App on a Core that holds a full-size list
// (1 MiB: about 17,000 domains and 17,000 prefixes) against the same on a Core holding the built-in list, alternating
// in one run.
//
//   view_bench    prints view_full_list_ratio (goal at most 1.2; CALVIMERE_BENCH_QUICK=1: fewer rounds)
#if __has_include("app/app.h")
#define CALVIMERE_BENCH_VIEW 1
#endif

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#ifdef CALVIMERE_BENCH_VIEW
#include "app/app.h"
#include "bench/app_parts.h"
#include "bench/full_list.h"
#include "core/core.h"
#include "testing/envelope.h"
#endif

#ifndef CALVIMERE_BENCH_VIEW
// Without the desktop program the figure is still printed, marked skipped, and the exit status is
// 0.
int main() {
  std::printf("view_full_list_ratio: skipped (no desktop program in this build)\n");
  return 0;
}
#else

namespace {

using namespace calvimere;
using Clock = std::chrono::steady_clock;

// A Core on `dir` (holding `storedList` as "server-list.json" when not empty) with a stored login.
std::unique_ptr<core::Core> loggedInCore(const std::string& dir, const testing::EnvelopeMaker& maker,
                                         const std::string& storedList) {
  // With an empty storedList no file is written, so this Core keeps its built-in list; main checks
  // for that as Version 0.
  std::filesystem::create_directories(dir);
  if (!storedList.empty()) std::ofstream(dir + "/server-list.json", std::ios::binary) << storedList;
  core::CoreOptions o;
  o.list.publicKey = maker.PublicKey();
  o.list.listKey = maker.Key();
  o.list.builtinMirrors = {};
  core::Env env{.DataDir = dir, .Version = "1.0.0-100", .VersionCode = 100, .Platform = "linux",
                .OSName = "Linux", .DeviceName = "bench", .AppImage = false};
  // If New fails, or the login cannot be stored, nullptr comes back and main reports that the full
  // list is not in force.
  auto made = core::Core::New(env, o);
  if (!made) return nullptr;
  core::AccountInfo account{.Email = "me@example.com", .Status = {}, .UsedBytes = 1, .LimitBytes = 0,
                            .ExpiresAt = 0, .Devices = 1, .MaxDevices = 3, .Code = "", .Token = ""};
  if (!(*made)->saveAccount("token", account).stored) return nullptr;
  return std::move(*made);
}

// Times `rounds` batches of `perRound` calls and returns the median nanoseconds per call; with 3
// rounds, sorted samples {a, b, c} give b, so one slow batch cannot move the result.
template <class F>
double medianNs(int rounds, int perRound, F&& f) {
  std::vector<double> samples;
  for (int r = 0; r < rounds; ++r) {
    const auto start = Clock::now();
    for (int i = 0; i < perRound; ++i) f();
    samples.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count() / perRound);
  }
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

}  // namespace

int main() {
  // Quick mode is on only when the variable is exactly "1"; any other value, or none, keeps the
  // long run.
  const bool quick = std::getenv("CALVIMERE_BENCH_QUICK") != nullptr &&
                     std::string(std::getenv("CALVIMERE_BENCH_QUICK")) == "1";
  // mkdtemp overwrites the XXXXXX in tmpl, so tmpl then names the folder it made.
  char tmpl[] = "/tmp/calvimere-view-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const std::string tmp = tmpl;
  const testing::EnvelopeMaker maker;
  auto full = loggedInCore(tmp + "/full", maker, bench::envelopeOf(maker, bench::fullPayload()));
  auto builtin = loggedInCore(tmp + "/builtin", maker, "");
  int status = 1;
  // Nothing is timed unless both lists are what they should be: version 42 with at least 16,000
  // VPN domains for the full Core, version 0 for the built-in one; otherwise status stays 1.
  if (!full || !builtin || full->ServerList()->Version != 42 || !full->ServerList()->Routing.VPNDomains ||
      full->ServerList()->Routing.VPNDomains->size() < 16000 || builtin->ServerList()->Version != 0) {
    std::fprintf(stderr, "view_bench: the full list is not in force\n");
  } else {
    bench::StoppedVPN vpn;
    app::AppOptions o;
    o.desktop = bench::stillDesktop();
    o.runBackground = false;
    // Both Apps share one stopped VPN and the same options, so the list held by their Core is the
    // only difference between them.
    auto fullApp = app::NewApp(*full, vpn, {}, o);
    auto builtinApp = app::NewApp(*builtin, vpn, {}, o);
    // sink adds up the locations of every view, so each View() result is used; a sum of 0 at the
    // end means no view listed anything, and no ratio is printed.
    std::size_t sink = 0;
    auto view = [&sink](app::App& a) { sink += a.View()->Locations.size(); };
    // Twenty untimed views of each App come first, so the first timed round does not pay for first
    // use.
    for (int i = 0; i < 20; ++i) {
      view(*fullApp);
      view(*builtinApp);
    }
    std::vector<double> ratios, fullNs, builtinNs;
    // Quick runs take 7 rounds of 5 calls per batch, full runs 31 rounds of 20; each round times 3
    // batches per App.
    const int rounds = quick ? 7 : 31, perRound = quick ? 5 : 20;
    for (int r = 0; r < rounds; ++r) {
      // Alternating, so drift of the machine touches both alike.
      const double withFull = medianNs(3, perRound, [&] { view(*fullApp); });
      const double withBuiltin = medianNs(3, perRound, [&] { view(*builtinApp); });
      // Each round's ratio compares measurements taken back to back; for example 1.2 ms against
      // 1.0 ms gives 1.20.
      ratios.push_back(withFull / withBuiltin);
      fullNs.push_back(withFull);
      builtinNs.push_back(withBuiltin);
    }
    // Both round counts are odd, so the middle element after sorting is the exact median.
    std::sort(ratios.begin(), ratios.end());
    // Verbose mode prints only to stderr, so stdout carries nothing but the figure.
    if (std::getenv("CALVIMERE_BENCH_VERBOSE") != nullptr) {
      std::sort(fullNs.begin(), fullNs.end());
      std::sort(builtinNs.begin(), builtinNs.end());
      std::fprintf(stderr, "view with the full list %.0f us, with the built-in list %.0f us\n",
                   fullNs[fullNs.size() / 2] / 1e3, builtinNs[builtinNs.size() / 2] / 1e3);
    }
    if (sink != 0) {
      std::printf("view_full_list_ratio: %.2f\n", ratios[ratios.size() / 2]);
      status = 0;
    }
  }
  // The Cores are released before their folders are removed.
  full.reset();
  builtin.reset();
  std::filesystem::remove_all(tmp);
  return status;
}

#endif
