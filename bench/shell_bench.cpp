// Figures of the window shell against a bare GTK + WebKit window showing the same page (bench/shell_baseline.h):
//   shell_first_paint_ratio  start to first painted page, median over alternating runs (goal at most 1.15)
//   shell_pss_ratio          total PSS of each program with its web processes once idle (goal at most 1.05)
// It starts its own Xvfb on a free display and runs itself as either window program (--shell, --baseline).
#if __has_include(<webkit2/webkit2.h>) && __has_include("shell/shell.h")
#define CALVIMERE_BENCH_SHELL 1
#endif

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifdef CALVIMERE_BENCH_SHELL
#include "app/window_options.h"
#include "bench/shell_baseline.h"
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
using calvimere::bench::MonotonicNanos;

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

struct Child {
  pid_t pid = -1;
  int in = -1, out = -1;
};

Child spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    std::vector<char*> a, e;
    for (auto s : argv) a.push_back(::strdup(s.c_str()));
    a.push_back(nullptr);
    for (auto s : env) e.push_back(::strdup(s.c_str()));
    e.push_back(nullptr);
    ::execve(a[0], a.data(), e.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  return {pid, in[1], out[0]};
}

// Reads one line within the limit.
std::optional<std::string> readLine(int fd, std::chrono::milliseconds limit) {
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char c;
    if (::read(fd, &c, 1) != 1) return std::nullopt;
    if (c == '\n') return line;
    line += c;
  }
}

std::vector<pid_t> childrenOf(pid_t parent) {
  std::vector<pid_t> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream f(e.path() / "stat");
    std::string stat;
    std::getline(f, stat);
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent) out.push_back(std::stoi(name));
  }
  return out;
}

// PSS of the process and all its descendants, in kB.
long long treePSS(pid_t root) {
  long long total = 0;
  std::vector<pid_t> todo = {root};
  while (!todo.empty()) {
    pid_t p = todo.back();
    todo.pop_back();
    std::ifstream f("/proc/" + std::to_string(p) + "/smaps_rollup");
    for (std::string line; std::getline(f, line);) {
      if (line.rfind("Pss:", 0) == 0) total += std::stoll(line.substr(4));
    }
    for (pid_t c : childrenOf(p)) todo.push_back(c);
  }
  return total;
}

// Ends the program (its input closes) and waits until it and its helper processes are gone; Xvfb stays.
void finish(Child& c, pid_t keep) {
  ::close(c.in);
  auto deadline = std::chrono::steady_clock::now() + 10s;
  int status = 0;
  while (::waitpid(c.pid, &status, WNOHANG) != c.pid) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(c.pid, SIGKILL);
      ::waitpid(c.pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  ::close(c.out);
  deadline = std::chrono::steady_clock::now() + 5s;
  for (;;) {
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    auto left = childrenOf(::getpid());
    std::erase(left, keep);
    if (left.empty()) return;
    if (std::chrono::steady_clock::now() > deadline) {
      for (pid_t p : left) {
        ::kill(p, SIGKILL);
        ::waitpid(p, nullptr, 0);
      }
      return;
    }
    std::this_thread::sleep_for(20ms);
  }
}

struct Sample {
  double paintMs = 0;
  long long pssKB = 0;
};

std::optional<Sample> measure(const std::string& self, const char* mode, const std::vector<std::string>& env,
                              pid_t xvfb, std::chrono::milliseconds idle) {
  long long start = MonotonicNanos();
  Child c = spawn({self, mode}, env);
  if (c.pid < 0) return std::nullopt;
  auto line = readLine(c.out, 60s);
  std::optional<Sample> out;
  if (line && line->rfind("painted ", 0) == 0) {
    Sample s;
    s.paintMs = static_cast<double>(std::stoll(line->substr(8)) - start) / 1e6;
    std::this_thread::sleep_for(idle);
    s.pssKB = treePSS(c.pid);
    out = s;
  }
  finish(c, xvfb);
  return out;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Starts Xvfb on a display it picks itself; answers the display number.
std::optional<int> startXvfb(pid_t& pid) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  pid = ::fork();
  if (pid == 0) {
    int fd = ::dup(fds[1]);  // without close-on-exec, for -displayfd
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    std::string fdText = std::to_string(fd);
    ::execlp("Xvfb", "Xvfb", "-displayfd", fdText.c_str(), "-screen", "0", "1024x768x24", "-nolisten", "tcp",
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  auto line = readLine(fds[0], 10s);
  ::close(fds[0]);
  if (!line || line->empty() || line->find_first_not_of("0123456789") != std::string::npos) {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    return std::nullopt;
  }
  return std::stoi(*line);
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "--shell") return runShell();
  if (mode == "--baseline") return calvimere::bench::RunBaseline();

  bool quick = std::getenv("CALVIMERE_BENCH_QUICK") != nullptr && std::string(std::getenv("CALVIMERE_BENCH_QUICK")) == "1";
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  pid_t xvfb = -1;
  auto display = startXvfb(xvfb);
  if (!display) {
    skipped("no display");
    return 0;
  }
  char tmpl[] = "/tmp/calvimere-shell-bench-XXXXXX";
  std::string tmp = ::mkdtemp(tmpl) != nullptr ? tmpl : "/tmp";
  std::filesystem::create_directories(tmp + "/run");
  std::filesystem::permissions(tmp + "/run", std::filesystem::perms::owner_all);
  std::vector<std::string> env = {
      "DISPLAY=:" + std::to_string(*display), "NO_AT_BRIDGE=1", "DBUS_SESSION_BUS_ADDRESS=disabled:",
      "WEBKIT_DISABLE_COMPOSITING_MODE=1", "WEBKIT_DISABLE_DMABUF_RENDERER=1", "XDG_CACHE_HOME=" + tmp + "/cache",
      "XDG_DATA_HOME=" + tmp + "/data", "XDG_CONFIG_HOME=" + tmp + "/config", "XDG_RUNTIME_DIR=" + tmp + "/run",
      "HOME=" + tmp, std::string("PATH=") + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")};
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
  ::kill(xvfb, SIGTERM);
  ::waitpid(xvfb, nullptr, 0);
  std::filesystem::remove_all(tmp);
  if (shellPaint.empty() || basePaint.empty()) {
    skipped("the windows did not paint");
    return 1;
  }
  std::printf("shell_first_paint_ms: %.1f\n", median(shellPaint));
  std::printf("shell_baseline_first_paint_ms: %.1f\n", median(basePaint));
  std::printf("shell_first_paint_ratio: %.3f\n", median(shellPaint) / median(basePaint));
  std::printf("shell_pss_mb: %.1f\n", median(shellPSS) / 1024);
  std::printf("shell_baseline_pss_mb: %.1f\n", median(basePSS) / 1024);
  std::printf("shell_pss_ratio: %.3f\n", median(shellPSS) / median(basePSS));
  return 0;
}

#endif
