// Figures of the desktop program (Release calvimere-vpn) against a bare GTK + WebKit window showing the same home
// screen (bench/shell_baseline.h) with the view the program gives it:
//   app_first_paint_ratio  start to the home screen painted: the median of the ratios of alternating runs (goal at
//                          most 1.15)
//   app_pss_ratio          total PSS of each program with its web processes once idle (goal at most 1.10)
// The program starts logged in, with a full-size "server-list.json" (bench/full_list.h) in its data folder, and
// with the network unreachable: both programs run in a network namespace of their own (unshare -rn). The home
// screen counts as painted once the X server's picture of the screen is the one the bare window settles on; the same
// look from outside for both, since the real page has no hook of its own.
// It starts its own Xvfb on a free display and runs itself as the bare window (--baseline VIEW-FILE).
#if defined(CALVIMERE_APP_PROGRAM) && __has_include(<X11/Xlib.h>)
#define CALVIMERE_BENCH_APP 1
#endif

#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#ifdef CALVIMERE_BENCH_APP
#include "app/app.h"
#include "base/files.h"
#include "base/json.h"
#include "bench/app_parts.h"
#include "bench/full_list.h"
#include "bench/shell_baseline.h"
#include "bench/window_bench.h"
#include "calvimere/build_settings.h"
#include "calvimere_frontend_files.h"
#include "core/core.h"
#include "testing/envelope.h"

// After the program's headers: Xlib's macros (Status, Bool, ...) would rename their words.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Status
#endif

namespace {

void skipped(const char* why) {
  std::printf("app_first_paint_ratio: skipped (%s)\n", why);
  std::printf("app_pss_ratio: skipped (%s)\n", why);
}

}  // namespace

#ifndef CALVIMERE_BENCH_APP
int main() {
  skipped("no desktop program in this build");
  return 0;
}
#else

namespace {

using namespace std::chrono_literals;
using namespace calvimere;
using namespace calvimere::bench;
using Clock = std::chrono::steady_clock;

constexpr int screenWidth = 480, screenHeight = 720;
constexpr const char* screenGeometry = "480x720x24";

// The bare window: the program's own screen files, and in place of the program's bindings an object whose View
// answers the view in VIEW-FILE (what the program's App gives) and whose other methods answer nothing.
int runBaseline(const char* viewFile) {
  auto view = base::ReadFile(viewFile);
  if (!view) return 1;
  std::map<std::string, std::string_view> files;
  for (const EmbeddedFile& f : calvimere_frontend_files()) files.emplace(std::string(f.path), f.data);
  const std::string script = "(() => { const view = " + *view + R"js(;
  const App = new Proxy({}, {get: (_, name) => () => Promise.resolve(name === 'View' ? view : null)});
  window.go = {main: {App}};
  window.runtime = {EventsOn: () => () => {}, EventsOff: () => {}};
})();)js";
  return RunPageBaseline(files, "index.html", script);
}

// Fills the program's data folder: the full list stored as the service sent it and a stored login. Answers the view
// the program's App gives from it, as JSON; none when the list does not open with the build's keys.
std::optional<std::string> prepareDataFolder(const std::string& dir) {
  const testing::EnvelopeMaker maker = testing::EnvelopeMaker::Fixed();
  if (maker.PublicKey() != build::serverListPublicKey || maker.Key() != build::serverListKey) return std::nullopt;
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/server-list.json", std::ios::binary) << envelopeOf(maker, fullPayload());
  core::Env env{.DataDir = dir, .Version = std::string(build::versionText), .VersionCode = 0, .Platform = "linux",
                .OSName = "Linux", .DeviceName = "bench", .AppImage = false};
  auto made = core::Core::New(env);
  if (!made) return std::nullopt;
  std::unique_ptr<core::Core> c = std::move(*made);
  if (c->ServerList()->Version != 42) return std::nullopt;
  core::AccountInfo account{.Email = "me@example.com", .Status = std::string(core::AccountActive), .UsedBytes = 1,
                            .LimitBytes = 0, .ExpiresAt = 0, .Devices = 1, .MaxDevices = 3, .Code = "", .Token = ""};
  if (!c->saveAccount("token", account).stored) return std::nullopt;
  bench::StoppedVPN vpn;
  app::AppOptions o;
  o.runBackground = false;
  o.desktop = bench::stillDesktop();
  auto a = app::NewApp(*c, vpn, {}, o);
  return base::json::Write(app::toJSON(*a->View()));
}

// The screen's pixels through X (24-bit colour in 32-bit words).
class ScreenPixels {
 public:
  explicit ScreenPixels(const std::string& display) : d_(XOpenDisplay(display.c_str())) {}
  ~ScreenPixels() {
    if (d_ != nullptr) XCloseDisplay(d_);
  }
  ScreenPixels(const ScreenPixels&) = delete;
  ScreenPixels& operator=(const ScreenPixels&) = delete;
  bool ok() const { return d_ != nullptr; }

  std::vector<std::uint32_t> grab() {
    std::vector<std::uint32_t> out;
    XImage* img =
        XGetImage(d_, DefaultRootWindow(d_), 0, 0, screenWidth, screenHeight, AllPlanes, ZPixmap);
    if (img == nullptr) return out;
    out.resize(static_cast<std::size_t>(screenWidth) * screenHeight);
    for (int y = 0; y < screenHeight; ++y) {
      std::uint32_t* row = out.data() + static_cast<std::size_t>(y) * screenWidth;
      if (img->bits_per_pixel == 32) {
        std::memcpy(row, img->data + static_cast<std::ptrdiff_t>(y) * img->bytes_per_line, screenWidth * 4);
        for (int x = 0; x < screenWidth; ++x) row[x] &= 0xffffff;
      } else {
        for (int x = 0; x < screenWidth; ++x) row[x] = static_cast<std::uint32_t>(XGetPixel(img, x, y)) & 0xffffff;
      }
    }
    XDestroyImage(img);
    return out;
  }

 private:
  Display* d_;
};

// Two pictures are the same screen when at most 1 pixel in 1,000 differs (a text caret, say).
bool same(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) {
  if (a.size() != b.size() || a.empty()) return false;
  std::size_t differ = 0;
  for (std::size_t i = 0; i < a.size(); ++i) differ += a[i] != b[i];
  return differ * 1000 <= a.size();
}

struct Sample {
  double paintMs = 0;
  long long pssKB = 0;
};

// One run: start, wait until the screen shows `home`, idle, PSS, end. No `home` yet: waits until the picture has
// not changed for `settle` and keeps it there.
std::optional<Sample> measure(const std::vector<std::string>& argv, const std::vector<std::string>& env, pid_t xvfb,
                              ScreenPixels& screen, std::vector<std::uint32_t>& home, std::chrono::milliseconds idle) {
  const auto start = Clock::now();
  Child c = Spawn(argv, env);
  if (c.pid < 0) return std::nullopt;
  std::optional<Sample> out;
  const auto deadline = start + 60s;
  if (home.empty()) {
    std::vector<std::uint32_t> last;
    auto since = Clock::now();
    while (Clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
      auto now = screen.grab();
      if (now != last) {
        last = std::move(now);
        since = Clock::now();
      } else if (Clock::now() - since > 2s) {
        home = last;
        out = Sample{};
        break;
      }
    }
  } else {
    while (Clock::now() < deadline) {
      if (same(screen.grab(), home)) {
        Sample s;
        s.paintMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        std::this_thread::sleep_for(idle);
        s.pssKB = TreePSS(c.pid);
        out = s;
        break;
      }
      std::this_thread::sleep_for(2ms);
    }
  }
  Finish(c, xvfb, true);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::string(argv[1]) == "--baseline") return runBaseline(argv[2]);

  const bool quick = QuickMode();
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  if (!std::filesystem::exists("/usr/bin/unshare") || std::system("/usr/bin/unshare -rn true") != 0) {
    skipped("no user and network namespaces here");
    return 0;
  }
  char tmpl[] = "/tmp/calvimere-app-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const std::string tmp = tmpl;
  const std::string home = tmp + "/home";
  auto view = prepareDataFolder(home + "/config/Calvimere VPN");
  if (!view) {
    std::filesystem::remove_all(tmp);
    skipped("the stored list does not open with the build's keys (bench/settings.cmake)");
    return 1;
  }
  std::ofstream(tmp + "/view.json", std::ios::binary) << *view;

  pid_t xvfb = -1;
  auto display = StartXvfb(xvfb, screenGeometry);
  if (!display) {
    std::filesystem::remove_all(tmp);
    skipped("no display");
    return 0;
  }
  int status = 0;
  {
    std::string name = ":";
    name += std::to_string(*display);
    ScreenPixels screen(name);
    const std::vector<std::string> env = WindowEnv(*display, home);
    const std::string self = std::filesystem::read_symlink("/proc/self/exe");
    const std::vector<std::string> baseline = {"/usr/bin/unshare", "-rn", self, "--baseline", tmp + "/view.json"};
    const std::vector<std::string> program = {"/usr/bin/unshare", "-rn", CALVIMERE_APP_PROGRAM};
    const int rounds = quick ? 5 : 11;
    const auto idle = quick ? 1000ms : 3000ms;
    std::vector<std::uint32_t> picture;
    std::vector<double> appPaint, basePaint, appPSS, basePSS;
    // The bare window's settled picture is the home screen; a run of each program warms the file cache.
    if (!screen.ok() || !measure(baseline, env, xvfb, screen, picture, 0ms)) {
      skipped("the bare window did not settle");
      status = 1;
    } else if (!measure(program, env, xvfb, screen, picture, 0ms)) {
      skipped("the program never showed the bare window's home screen");
      status = 1;
    } else {
      std::vector<double> paintRatios;
      for (int i = 0; i < rounds; ++i) {
        // Alternating, so drift of the machine touches both alike; each round's ratio compares neighbours in time.
        auto b = measure(baseline, env, xvfb, screen, picture, idle);
        auto a = measure(program, env, xvfb, screen, picture, idle);
        if (b) {
          basePaint.push_back(b->paintMs);
          basePSS.push_back(static_cast<double>(b->pssKB));
        }
        if (a) {
          appPaint.push_back(a->paintMs);
          appPSS.push_back(static_cast<double>(a->pssKB));
        }
        if (a && b) paintRatios.push_back(a->paintMs / b->paintMs);
      }
      if (paintRatios.empty()) {
        skipped("the windows did not paint the home screen");
        status = 1;
      } else {
        std::printf("app_first_paint_ms: %.1f\n", Median(appPaint));
        std::printf("app_baseline_first_paint_ms: %.1f\n", Median(basePaint));
        std::printf("app_first_paint_ratio: %.3f\n", Median(paintRatios));
        std::printf("app_pss_mb: %.1f\n", Median(appPSS) / 1024);
        std::printf("app_baseline_pss_mb: %.1f\n", Median(basePSS) / 1024);
        std::printf("app_pss_ratio: %.3f\n", Median(appPSS) / Median(basePSS));
      }
    }
  }
  StopXvfb(xvfb);
  std::filesystem::remove_all(tmp);
  return status;
}

#endif
