// Engine-document figures: building the document for 200 entries against writing that same document alone (the
// floor any builder pays), and the median cost of parsing one share link.
//
//   core_config_bench    prints build_config_ratio and parse_link_ns
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/json.h"
#include "core/config/apps.h"
#include "core/config/config.h"
#include "core/links/servers.h"
#include "core/links/sharelink.h"

namespace {

using namespace calvimere;
using Clock = std::chrono::steady_clock;

// Calls `f` perRound times per sample, so clock overhead is spread, and keeps `rounds` samples of
// the mean time per call. It sorts them and returns the middle one; with an even count that is the
// upper of the two middle values. `rounds` must be positive.
template <class F>
double medianNs(int rounds, int perRound, F&& f) {
  std::vector<double> samples;
  samples.reserve(rounds);
  for (int r = 0; r < rounds; ++r) {
    auto start = Clock::now();
    for (int i = 0; i < perRound; ++i) f();
    std::chrono::duration<double, std::nano> d = Clock::now() - start;
    samples.push_back(d.count() / perRound);
  }
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

// 200 entries over 20 locations, the three link kinds in turn, so most tags are numbered.
core::ConfigInput input() {
  // i % 3 picks the link kind and i % 20 the location, so each of the 20 locations gets 10 entries
  // of mixed kinds. `n` in each host keeps every entry distinct.
  std::vector<std::string> texts;
  for (int i = 0; i < 200; ++i) {
    const std::string n = std::to_string(i), location = "#Location%20" + std::to_string(i % 20);
    switch (i % 3) {
      case 0:
        texts.push_back("vless://1-2-3-4-5@203.0.113." + n +
                        ":443?security=reality&pbk=PBKPBKPBKPBKPBKPBK&sid=0123abcd&flow=xtls-rprx-vision"
                        "&sni=www.example.com" + location);
        break;
      case 1:
        texts.push_back("hy2://pw@hy" + n +
                        ".example.net:443?sni=hy.example.net&pk=Z3Vlc3Mgd2hhdCB0aGlzIGlzIG5vdCBhIHBpbiE%3D"
                        "&mport=20000-30000&obfs=salamander&obfs-password=o" + location + "%20UDP");
        break;
      default:
        texts.push_back("anytls://pw@any" + n + ".example.net:8443?sni=any.example.net&insecure=1" + location + "%20TLS");
    }
  }
  core::ConfigInput in;
  // The texts are grouped and then flattened back. The count check ensures all 200 entries
  // survived, so the timing covers the full document.
  for (const auto& location : core::ForCode(core::GroupLinks(texts), "ABCDEFGHJKMN")) {
    in.Servers.insert(in.Servers.end(), location.Entries.begin(), location.Entries.end());
  }
  if (in.Servers.size() != 200) {
    std::fprintf(stderr, "expected 200 entries, got %zu\n", in.Servers.size());
    std::exit(1);
  }
  in.Mode = std::string(core::ModeBlockedOnly);
  in.RuleSetDir = "/home/u/.config/Calvimere VPN/rulesets";
  in.CachePath = "/home/u/.config/Calvimere VPN/cache.db";
  in.AlwaysVPN = {"QQ.exe", "firefox"};
  in.NeverVPN = {"steam.exe", "Telegram.exe"};
  in.ChinaApps = core::ChinaApps();
  in.GameApps = core::GameApps();
  return in;
}

}  // namespace

int main() {
  // Quick mode is on only when the variable is exactly "1".
  const bool quick = std::getenv("CALVIMERE_BENCH_QUICK") != nullptr &&
                     std::string(std::getenv("CALVIMERE_BENCH_QUICK")) == "1";
  const int rounds = quick ? 5 : 31;
  const core::ConfigInput in = input();

  auto doc = core::BuildConfig(in);
  if (!doc) {
    std::fprintf(stderr, "BuildConfig: %s\n", doc.error().text().c_str());
    return 1;
  }
  auto value = base::json::Parse(*doc);
  // Rewriting the parsed document with indent and sorted keys must give the identical text. That
  // way the write-only timing below produces the same output the builder does, and the ratio
  // compares like work.
  if (!value || base::json::Write(*value, {.indent = true, .sortKeys = true}) != *doc) {
    std::fprintf(stderr, "the document does not read back to the same text\n");
    return 1;
  }

  // Warm the heap up first, then alternate the two so both see the same machine state.
  std::size_t sink = 0;
  // Warm-up calls of both operations before any timing.
  for (int i = 0; i < 5; ++i) {
    sink += core::BuildConfig(in)->size();
    sink += base::json::Write(*value, {.indent = true, .sortKeys = true}).size();
  }
  std::vector<double> ratios;
  // Each round times both operations in 3 samples of 10 calls (3 in quick mode) and keeps the
  // ratio of their medians. The middle ratio across rounds is what gets printed.
  for (int r = 0; r < rounds; ++r) {
    double build = medianNs(3, quick ? 3 : 10, [&] { sink += core::BuildConfig(in)->size(); });
    double write = medianNs(3, quick ? 3 : 10, [&] {
      sink += base::json::Write(*value, {.indent = true, .sortKeys = true}).size();
    });
    ratios.push_back(build / write);
  }
  std::sort(ratios.begin(), ratios.end());

  const std::string link =
      "hy2://pw@hy.example.net:443?sni=hy.example.net&pk=Z3Vlc3Mgd2hhdCB0aGlzIGlzIG5vdCBhIHBpbiE%3D"
      "&mport=20000-30000&obfs=salamander&obfs-password=o#Tokyo%20UDP";
  // Adding the parsed port to `sink` makes the result of each call used.
  double parse = medianNs(rounds, quick ? 200 : 2000, [&] { sink += core::ParseLink(link, core::TierPaid, "")->Port; });

  // Testing `sink` makes the timed results observable, so the compiler cannot drop the calls as
  // unused.
  if (sink == 0) return 1;
  std::printf("build_config_ratio: %.2f\n", ratios[ratios.size() / 2]);
  std::printf("parse_link_ns: %.0f\n", parse);
  return 0;
}
