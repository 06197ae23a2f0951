// Helper figures: the cost of one "status" exchange with the real helper server against a raw Unix-socket echo of the
// same bytes (both through the same client code), the resident memory of an idle helper process, and what 64 MiB
// requests of each shape (a configuration, an "op", a number, white space; four configurations at once) cost that
// process: the worst peak growth in multiples of the request, and the most growth it keeps 10 s on.
//
//   helper_bench                 prints helper_roundtrip_ratio, helper_idle_rss_kb, helper_request_peak_ratio,
//                                helper_request_kept_kb and, for starts with documents the product never sends,
//                                helper_start_peak_ratio_SHAPE, helper_start_answer_bytes_SHAPE,
//                                helper_start_references_double_time_ratio and helper_start_log_bytes_long_output
//   helper_bench --serve SOCKET  the bench's own helper process: the real server on SOCKET, tunnel stopped
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"
#include "helper/protocol.h"
#include "helper/server.h"

namespace {

using namespace calvimere;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

helper::Options serverOptions(const std::string& socket) {
  helper::Options o;
  o.socketPath = socket;
  o.logDir = std::filesystem::path(socket).parent_path() / "log";
  return o;
}

// Accepts, reads up to the request's newline, writes those bytes back and closes: the floor of any exchange.
class EchoServer {
 public:
  explicit EchoServer(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd_, SOMAXCONN) != 0) {
      std::perror("echo server");
      std::exit(1);
    }
    thread_ = std::thread([this] { run(); });
  }
  ~EchoServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }

 private:
  void run() {
    char buf[4096];
    for (;;) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string got;
      while (got.find('\n') == std::string::npos) {
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
      }
      (void)::send(c, got.data(), got.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }
  int fd_;
  std::thread thread_;
};

double timeExchanges(const helper::Options& opts, int n) {
  const auto begin = Clock::now();
  for (int i = 0; i < n; ++i) {
    if (!helper::call("status", "", 5s, opts)) {
      std::fprintf(stderr, "exchange with %s failed\n", opts.socketPath.c_str());
      std::exit(1);
    }
  }
  return std::chrono::duration<double>(Clock::now() - begin).count();
}

// A line of /proc/PID/status in KiB: "VmRSS" now, "VmHWM" the peak since the last reset.
long statusKB(pid_t pid, std::string_view key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 && line[key.size()] == ':') {
      return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
    }
  }
  return -1;
}

long vmRSSKB(pid_t pid) { return statusKB(pid, "VmRSS"); }

// A configuration text of `size` bytes made of outbound-like records, so that its request holds the escapes a real
// one does (quotes, and "<" written as \u003c).
std::string bigConfig(std::size_t size) {
  const std::string record = R"({"type":"vless","tag":"hk-01 <fast>","server":"203.0.113.7","server_port":443},)";
  std::string text = "[";
  while (text.size() + record.size() < size) text += record;
  text.append(size - text.size() - 1, ' ');
  return text + "]";
}

// Sends `wire` as one request and reads the answer to its end: the answer, empty when none came.
std::string exchangeAnswer(const std::string& path, const std::string& wire) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return {};
  }
  for (std::size_t sent = 0; sent < wire.size();) {
    const ssize_t n = ::send(fd, wire.data() + sent, wire.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string answer;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return answer;
}

bool exchangeRaw(const std::string& path, const std::string& wire) { return !exchangeAnswer(path, wire).empty(); }

// Documents of about `size` bytes that the product never sends, in the shapes that cost a start the most.
std::string repeated(std::string_view head, std::string_view item, std::string_view tail, std::size_t size) {
  std::string text(head);
  while (text.size() + item.size() + tail.size() < size) text += item;
  if (!text.empty() && text.back() == ',') text.pop_back();
  return text + std::string(tail);
}

// Outbounds of distinct tags to about `size` bytes, and a reference to none of them.
std::string distinctTags(std::size_t size) {
  std::string doc = R"({"outbounds":[)";
  for (std::size_t i = 0; doc.size() < size; ++i) doc += R"({"type":"direct","tag":"o)" + std::to_string(i) + R"("},)";
  doc.back() = ']';
  return doc + R"(,"route":{"final":"missing"}})";
}

// A document with `n` outbounds and a selector that names each of them: as many references as tags.
std::string referencesDocument(std::size_t n) {
  std::string tags;
  std::string outbounds;
  for (std::size_t i = 0; i < n; ++i) {
    std::string tag = std::to_string(i);
    tag.insert(tag.begin(), 'o');
    if (i > 0) tags += ',';
    tags += '"';
    tags += tag;
    tags += '"';
    outbounds += R"({"type":"direct","tag":")";
    outbounds += tag;
    outbounds += R"("},)";
  }
  std::string doc = R"({"outbounds":[)";
  doc += outbounds;
  doc += R"({"type":"selector","tag":"s","outbounds":[)";
  doc += tags;
  doc += R"(]}],"route":{"final":"missing"}})";
  return doc;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--serve") {
    auto r = helper::Serve("bench", 0, serverOptions(argv[2]));
    std::fprintf(stderr, "helper: %s\n", r ? "ended" : r.error().text().c_str());
    return 1;
  }
  if (::geteuid() != 0) {
    std::fprintf(stderr, "helper_bench: the helper server needs root\n");
    return 1;
  }
  const bool quick = std::getenv("CALVIMERE_BENCH_QUICK") != nullptr &&
                     std::string_view(std::getenv("CALVIMERE_BENCH_QUICK")) == "1";
  std::string tmpl = (std::filesystem::temp_directory_path() / "calvimere-helper-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return 1;
  const std::string dir = tmpl;

  double ratio = 0;
  {
    EchoServer echo(dir + "/echo.sock");
    helper::Options echoOpts;
    echoOpts.socketPath = dir + "/echo.sock";
    helper::Options helperOpts = serverOptions(dir + "/helper.sock");
    helperOpts.serveContext = base::Context::Background().WithCancel();
    std::thread server([&] { (void)helper::Serve("bench", 0, helperOpts); });
    for (int i = 0; i < 500 && !helper::call("status", "", 1s, helperOpts); ++i) std::this_thread::sleep_for(5ms);

    // Alternate short rounds so that drift of the machine touches both sides alike; the median round decides.
    const int rounds = quick ? 5 : 15;
    const int perRound = quick ? 200 : 2000;
    timeExchanges(echoOpts, perRound / 4);
    timeExchanges(helperOpts, perRound / 4);
    std::vector<double> ratios;
    for (int r = 0; r < rounds; ++r) {
      const double e = timeExchanges(echoOpts, perRound);
      const double h = timeExchanges(helperOpts, perRound);
      ratios.push_back(h / e);
    }
    std::sort(ratios.begin(), ratios.end());
    ratio = ratios[ratios.size() / 2];
    helperOpts.serveContext.Cancel();
    server.join();
  }
  std::printf("helper_roundtrip_ratio: %.2f\n", ratio);

  // A helper process of its own, asked a few times and then left idle.
  const std::string self = *base::ExecutablePath();
  base::Command c;
  c.path = self;
  c.args = {self, "--serve", dir + "/rss.sock"};
  auto pid = base::Start(c);
  if (!pid) {
    std::fprintf(stderr, "helper_bench: %s\n", pid.error().text().c_str());
    return 1;
  }
  helper::Options rssOpts = serverOptions(dir + "/rss.sock");
  int answered = 0;
  for (int i = 0; i < 1000 && answered < 20; ++i) {
    if (helper::call("status", "", 1s, rssOpts)) {
      ++answered;
    } else {
      std::this_thread::sleep_for(5ms);
    }
  }
  std::this_thread::sleep_for(quick ? 200ms : 1s);
  const long rss = vmRSSKB(*pid);

  // Requests of about 64 MiB on the wire in each shape, answered at once ("version" does not touch the engine; an
  // unknown "op" is answered too): for each, the peak growth over what the helper held before, in multiples of the
  // request, and the growth it keeps once done. The worst shape decides each figure.
  const std::size_t wireSize = std::size_t{64} << 20;
  // The escapes grow the text alike everywhere, so a small sample tells the configuration's size.
  const double growth = static_cast<double>(helper::writeRequest({"version", bigConfig(1 << 20)}).size()) / (1 << 20);
  struct Shape {
    const char* name;
    std::function<std::string()> wire;
    int atOnce = 1;
  };
  const std::string head = "{\"op\":\"version\",";
  const Shape shapes[] = {
      {"config", [&] { return helper::writeRequest({"version", bigConfig(static_cast<std::size_t>(wireSize / growth))}); }},
      {"op", [&] { return "{\"op\":\"" + std::string(wireSize, 'x') + "\"}\n"; }},
      {"number", [&] { return head + "\"n\":0." + std::string(wireSize, '1') + "}\n"; }},
      {"white space", [&] { return head + std::string(wireSize, ' ') + "\"n\":1}\n"; }},
      {"config, four at once",
       [&] { return helper::writeRequest({"version", bigConfig(static_cast<std::size_t>(wireSize / 4 / growth))}); }, 4},
  };
  double worstPeak = 0;
  long worstKept = 0;
  bool answeredAll = answered > 0;
  for (const Shape& shape : shapes) {
    std::string wire = shape.wire();
    const double requestKB = static_cast<double>(wire.size()) * shape.atOnce / 1024;
    std::ofstream("/proc/" + std::to_string(*pid) + "/clear_refs") << "5";
    const long before = vmRSSKB(*pid);
    std::vector<std::thread> senders;
    std::atomic<int> good{0};
    for (int i = 0; i < shape.atOnce; ++i) {
      senders.emplace_back([&] {
        if (exchangeRaw(rssOpts.socketPath, wire)) ++good;
      });
    }
    for (std::thread& t : senders) t.join();
    wire.clear();
    wire.shrink_to_fit();
    const long peak = statusKB(*pid, "VmHWM");
    std::this_thread::sleep_for(quick ? 2s : 10s);
    const long kept = vmRSSKB(*pid);
    if (good != shape.atOnce || peak < 0 || kept < 0) {
      std::fprintf(stderr, "helper_bench: the %s request was not answered\n", shape.name);
      answeredAll = false;
      continue;
    }
    const double peakRatio = static_cast<double>(peak - before) / requestKB;
    std::fprintf(stderr, "helper_bench: %s: peak %.2f, kept %ld KiB\n", shape.name, peakRatio, kept - before);
    worstPeak = std::max(worstPeak, peakRatio);
    worstKept = std::max(worstKept, kept - before);
  }
  // Starts with documents of 16 MiB in each shape, refused by the built-in engine: the peak growth of each over what
  // the helper held before, in multiples of the document, and the size of its answer.
  const std::size_t docSize = std::size_t{16} << 20;
  const std::string longText = "\"" + std::string(docSize, 'k') + "\"";
  struct StartShape {
    const char* name;
    std::string doc;
  };
  const StartShape starts[] = {
      {"empty_objects", repeated("[", "{},", "]", docSize)},
      {"listed_objects", repeated("{\"outbounds\":[", "{},", "]}", docSize)},
      {"numbers", repeated("{\"dns\":{\"rules\":[{\"domain_suffix\":[", "0,", "]}]}}", docSize)},
      {"texts", repeated("{\"dns\":{\"rules\":[{\"domain_suffix\":[", "\"a.example.com\",", "]}]}}", docSize)},
      {"unknown_key", "{" + longText + ":1}"},
      {"long_number", "{\"log\":{\"level\":1" + std::string(docSize, '0') + "}}"},
      {"long_tag", "{\"route\":{\"final\":" + longText + "}}"},
      {"prefixes",
       repeated("{\"route\":{\"rules\":[{\"ip_cidr\":[", "\"10.0.0.0/8\",", "],\"outbound\":\"o\"}]}}", docSize)},
      {"tunnel_prefixes", repeated("{\"inbounds\":[{\"type\":\"tun\",\"tag\":\"t\",\"address\":[", "\"10.0.0.0/8\",",
                                   "]}],\"route\":{\"final\":\"missing\"}}", docSize)},
      {"references", repeated("{\"outbounds\":[{\"type\":\"selector\",\"tag\":\"a\",\"outbounds\":[", "\"a\",",
                              "]}],\"route\":{\"final\":\"missing\"}}", docSize)},
      {"references_in_many_places", repeated("{\"route\":{\"rules\":[", "{\"outbound\":\"a\"},", "]}}", docSize)},
      {"distinct_tags", distinctTags(docSize)},
      {"pins", repeated("{\"outbounds\":[{\"type\":\"anytls\",\"tag\":\"a\",\"tls\":{\"enabled\":true,"
                        "\"certificate_public_key_sha256\":[",
                        "\"a\",", "]}}],\"route\":{\"final\":\"missing\"}}", docSize)},
  };
  for (const StartShape& shape : starts) {
    const std::string wire = helper::writeRequest({"start", shape.doc});
    std::ofstream("/proc/" + std::to_string(*pid) + "/clear_refs") << "5";
    const long before = vmRSSKB(*pid);
    const std::string answer = exchangeAnswer(rssOpts.socketPath, wire);
    const long peak = statusKB(*pid, "VmHWM");
    if (answer.empty() || peak < 0) {
      std::fprintf(stderr, "helper_bench: the %s start was not answered\n", shape.name);
      answeredAll = false;
      continue;
    }
    std::printf("helper_start_peak_ratio_%s: %.2f\n", shape.name,
                static_cast<double>(peak - before) * 1024 / static_cast<double>(shape.doc.size()));
    std::printf("helper_start_answer_bytes_%s: %zu\n", shape.name, answer.size());
  }
  // The tag references of a document twice as large take twice as long to check, not four times: the median of a
  // few side-by-side rounds.
  {
    const std::string small = helper::writeRequest({"start", referencesDocument(20000)});
    const std::string large = helper::writeRequest({"start", referencesDocument(40000)});
    std::vector<double> ratios;
    for (int r = 0; r < (quick ? 3 : 7); ++r) {
      const auto t0 = Clock::now();
      const bool a = !exchangeAnswer(rssOpts.socketPath, small).empty();
      const auto t1 = Clock::now();
      const bool b = !exchangeAnswer(rssOpts.socketPath, large).empty();
      const auto t2 = Clock::now();
      if (!a || !b) answeredAll = false;
      ratios.push_back(std::chrono::duration<double>(t2 - t1).count() / std::chrono::duration<double>(t1 - t0).count());
    }
    std::sort(ratios.begin(), ratios.end());
    std::printf("helper_start_references_double_time_ratio: %.2f\n", ratios[ratios.size() / 2]);
  }
  // The engine's log after a start whose document names a long log output of its own.
  {
    const std::string wire = helper::writeRequest({"start", "{\"log\":{\"output\":" + longText + "}}"});
    (void)exchangeAnswer(rssOpts.socketPath, wire);
    std::error_code ec;
    const auto logBytes = std::filesystem::file_size(dir + "/log/vpn.log", ec);
    std::printf("helper_start_log_bytes_long_output: %lld\n", ec ? -1LL : static_cast<long long>(logBytes));
    (void)helper::call("stop", "", 5s, rssOpts);
  }

  ::kill(*pid, SIGTERM);
  (void)base::Wait(*pid);
  std::filesystem::remove_all(dir);
  if (rss < 0) {
    std::fprintf(stderr, "helper_bench: the helper process did not answer\n");
    return 1;
  }
  std::printf("helper_idle_rss_kb: %ld\n", rss);
  if (!answeredAll) return 1;
  std::printf("helper_request_peak_ratio: %.2f\n", worstPeak);
  std::printf("helper_request_kept_kb: %ld\n", worstKept);
  return 0;
}
