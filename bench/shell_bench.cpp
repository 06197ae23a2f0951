// Figures of the window shell against a bare GTK + WebKit window showing the same page (bench/shell_baseline.h):
//   shell_first_paint_ratio  start to first painted page, median over alternating runs (goal at most 1.15)
//   shell_pss_ratio          total PSS of each program with its web processes once idle (goal at most 1.05)
// It starts its own Xvfb on a free display and runs itself as either window program (--shell, --baseline).
#if __has_include(<webkit2/webkit2.h>) && __has_include("shell/shell.h")
#define CALVIMERE_BENCH_SHELL 1
#endif

#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#ifdef CALVIMERE_BENCH_SHELL
#include "app/window_options.h"
#include "bench/shell_baseline.h"
#include "bench/window_bench.h"
#include "shell/shell.h"
#endif

namespace {

void skipped(const char* why) {
  std::printf("shell_first_paint_ratio: skipped (%s)\n", why);
  std::printf("shell_pss_ratio: skipped (%s)\n", why);
}

}  // namespace

#ifndef CALVIMERE_BENCH_SHELL
int main() {
  skipped("no window shell in this build");
  return 0;
}
#else

namespace {

using namespace std::chrono_literals;
using namespace calvimere::bench;

struct Painter {
  void Painted() { calvimere::bench::ReportPainted(); }
};

int runShell() {
  using namespace calvimere;
  static const EmbeddedFile files[] = {{"index.html", bench::benchPage}};
  shell::Options o = app::windowOptions();
  o.assets = files;
  o.singleInstanceID = "calvimere-shell-bench-" + std::to_string(::getpid());  // as the desktop program holds one
  o.bound = shell::Bindings<Painter>("App").Method("Painted", &Painter::Painted).Bind(std::make_shared<Painter>());
  o.onStartup = [](shell::Window w) {
    std::thread([w] {
      char buf[64];
      while (::read(0, buf, sizeof buf) > 0) {
      }
      w.Quit();
    }).detach();
  };
  auto done = shell::Run(std::move(o));
  return done ? 0 : 1;
}

struct Sample {
  double paintMs = 0;
  long long pssKB = 0;
};

std::optional<Sample> measure(const std::string& self, const char* mode, const std::vector<std::string>& env,
                              pid_t xvfb, std::chrono::milliseconds idle) {
  long long start = MonotonicNanos();
  Child c = Spawn({self, mode}, env);
  if (c.pid < 0) return std::nullopt;
  auto line = ReadLine(c.out, 60s);
  std::optional<Sample> out;
  if (line && line->rfind("painted ", 0) == 0) {
    Sample s;
    s.paintMs = static_cast<double>(std::stoll(line->substr(8)) - start) / 1e6;
    std::this_thread::sleep_for(idle);
    s.pssKB = TreePSS(c.pid);
    out = s;
  }
  Finish(c, xvfb);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "--shell") return runShell();
  if (mode == "--baseline") return calvimere::bench::RunBaseline();

  const bool quick = QuickMode();
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  pid_t xvfb = -1;
  auto display = StartXvfb(xvfb);
  if (!display) {
    skipped("no display");
    return 0;
  }
  char tmpl[] = "/tmp/calvimere-shell-bench-XXXXXX";
  std::string tmp = ::mkdtemp(tmpl) != nullptr ? tmpl : "/tmp";
  const std::vector<std::string> env = WindowEnv(*display, tmp);
  std::string self = std::filesystem::read_symlink("/proc/self/exe");

  int rounds = quick ? 3 : 7;
  auto idle = quick ? 1000ms : 3000ms;
  std::vector<double> shellPaint, basePaint, shellPSS, basePSS;
  (void)measure(self, "--baseline", env, xvfb, 0ms);  // warms the file cache for both
  for (int i = 0; i < rounds; ++i) {
    // Alternating, so drift of the machine touches both alike.
    if (auto s = measure(self, "--baseline", env, xvfb, idle)) {
      basePaint.push_back(s->paintMs);
      basePSS.push_back(static_cast<double>(s->pssKB));
    }
    if (auto s = measure(self, "--shell", env, xvfb, idle)) {
      shellPaint.push_back(s->paintMs);
      shellPSS.push_back(static_cast<double>(s->pssKB));
    }
  }
  StopXvfb(xvfb);
  std::filesystem::remove_all(tmp);
  if (shellPaint.empty() || basePaint.empty()) {
    skipped("the windows did not paint");
    return 1;
  }
  std::printf("shell_first_paint_ms: %.1f\n", Median(shellPaint));
  std::printf("shell_baseline_first_paint_ms: %.1f\n", Median(basePaint));
  std::printf("shell_first_paint_ratio: %.3f\n", Median(shellPaint) / Median(basePaint));
  std::printf("shell_pss_mb: %.1f\n", Median(shellPSS) / 1024);
  std::printf("shell_baseline_pss_mb: %.1f\n", Median(basePSS) / 1024);
  std::printf("shell_pss_ratio: %.3f\n", Median(shellPSS) / Median(basePSS));
  return 0;
}

#endif
