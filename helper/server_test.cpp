#include "helper/server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <random>

#include "engine/builtin.h"
#include "helper/protocol.h"
#include "helper/testsupport_test.h"
#include "testing/alloc_fault.h"
#include "testing/copy.h"
#include "testing/thread_limit.h"

namespace calvimere::helper {
namespace {

using namespace std::chrono_literals;
using testing::Exchange;

class ServerTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  std::shared_ptr<engine::test::FakePlatform> fake = testing::FakeEngine();
};

TEST_F(ServerTest, AnswersEachOperationExactly) {
  testing::TestServer server(dir.path, fake, "9.9.9-1");
  struct Case {
    std::vector<std::string> parts;
    std::string want;
  };
  const Case cases[] = {
      {{R"({"op":"status"})" "\n"}, "{\"ok\":true,\"status\":\"stopped\"}\n"},
      {{R"({"op":"version"})"}, "{\"ok\":true,\"status\":\"stopped\",\"version\":\"9.9.9-1\"}\n"},
      {{R"({"op":"stop"})"}, "{\"ok\":true,\"status\":\"stopped\"}\n"},
      {{R"({"op":"log"})"}, "{\"ok\":true}\n"},
      // Matched case-sensitively; the name comes back quoted as it was sent.
      {{R"({"op":"Start"})"}, "{\"ok\":false,\"error\":\"unknown request \\\"Start\\\"\"}\n"},
      {{R"({"op":"a\"b<\u0007"})"}, "{\"ok\":false,\"error\":\"unknown request \\\"a\\\\\\\"b\\u003c\\\\a\\\"\"}\n"},
      {{"null"}, "{\"ok\":false,\"error\":\"unknown request \\\"\\\"\"}\n"},
      // A long name is quoted by its beginning, cut where no character is split.
      {{"{\"op\":\"" + std::string(70, 'a') + "\"}"},
       "{\"ok\":false,\"error\":\"unknown request \\\"" + std::string(64, 'a') + "\\\"\"}\n"},
      {{"{\"op\":\"" + std::string(63, 'a') + "\xC3\xA9" "b\"}"},
       "{\"ok\":false,\"error\":\"unknown request \\\"" + std::string(63, 'a') + "\\\"\"}\n"},
      // A byte-order mark before the request, as a whole decoding takes it.
      {{"\xEF\xBB\xBF{\"op\":\"status\"}"}, "{\"ok\":true,\"status\":\"stopped\"}\n"},
      {{"{}"}, "{\"ok\":false,\"error\":\"unknown request \\\"\\\"\"}\n"},
      // Split across packets, and followed by bytes that are never answered.
      {{"{\"op\"", ":\"sta", "tus\"}"}, "{\"ok\":true,\"status\":\"stopped\"}\n"},
      {{R"({"op":"status"}{"op":"version"})", "garbage"}, "{\"ok\":true,\"status\":\"stopped\"}\n"},
      // Not JSON, or not a request: closed without an answer.
      {{"{\"op\":"}, ""},
      {{"nonsense"}, ""},
      {{R"({"op":5})"}, ""},
      {{R"(["status"])"}, ""},
      {{R"("status")"}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Exchange(server.opts.socketPath, c.parts, 20ms, true), c.want) << c.parts[0];
  }
}

TEST_F(ServerTest, AValueThatIsNoRequestIsClosedAtItsFirstPiece) {
  testing::TestServer server(dir.path, fake, "9.9.9-1");
  const std::string piece = "0." + std::string(4094, '7');
  const int fd = testing::ConnectUnix(server.opts.socketPath);
  ASSERT_EQ(::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL), static_cast<ssize_t>(piece.size()));
  // The rest of the megabyte of digits is never needed: the connection closes unanswered.
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1) << "closed within 10 s";
  char buf[64];
  EXPECT_EQ(::read(fd, buf, sizeof buf), 0);
  ::close(fd);
}

TEST_F(ServerTest, StartCarriesTheConfigurationUnchanged) {
  testing::TestServer server(dir.path, fake, "9.9.9-1");
  const std::string config = R"({"note":"<script>&amp;</script>","u":"\u2028"})";
  // The request on the wire holds only escapes for the HTML-special characters.
  EXPECT_EQ(writeRequest({"start", config}).find('<'), std::string::npos);
  auto r = call("start", config, 5s, server.opts);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->OK);
  EXPECT_EQ(r->Status, "started");
  EXPECT_EQ(r->Error, "");
  const std::vector<std::string> configs = fake->Calls("decode");
  ASSERT_EQ(configs.size(), 1u);
  EXPECT_EQ(configs[0], config);
  r = call("stop", "", 5s, server.opts);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, "stopped");
  EXPECT_EQ(fake->Live(), 0);
}

TEST_F(ServerTest, FailedStartsAnswerTheEnginesError) {
  testing::TestServer server(dir.path, fake, "9.9.9-1");
  // Without "config" the decoder fails on the empty text.
  const std::string decodeErr = fake->Decode(base::Context::Background(), "").error().text();
  EXPECT_EQ(Exchange(server.opts.socketPath, {R"({"op":"start"})"}),
            writeResponse({false, decodeErr, "stopped", "", ""}));

  fake->Rescript([](engine::test::Script& s) { s.startErr = base::Error::New("open tun: Operation not permitted"); });
  auto r = call("start", "{}", 5s, server.opts);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->OK);
  EXPECT_EQ(r->Status, "stopped");
  EXPECT_EQ(r->Error,
            "The VPN needs administrator rights. Start Calvimere VPN as administrator. (open tun: Operation not "
            "permitted)");
}

// Documents the product never sends, through the real server and the built-in engine: each is refused with no device
// made, and neither the answer nor the engine's log quotes more than a short beginning of any text of it.
TEST_F(ServerTest, TheBuiltinEngineTakesOnlyWhatTheProductSends) {
  engine::BuiltinOptions builtin;
  builtin.tunPath = dir.path + "/no-tun";  // a device it tried to make would fail with this path named
  testing::TestServer server(dir.path, std::make_shared<engine::BuiltinPlatform>(builtin), "9.9.9-1");
  const std::string tun = R"({"type":"tun","tag":"tun-in","address":["172.19.0.1/30"]})";
  const std::string tun2 = R"({"type":"tun","tag":"tun-in-2","address":["172.20.0.1/30"]})";
  const std::string big(1 << 20, 'k');
  struct Case {
    std::string name, config, want;
  } cases[] = {
      {"two tunnels", "{\"inbounds\":[" + tun + "," + tun2 + "]}",
       "decode config: inbounds[1]: more than one tun inbound"},
      {"a long unknown key", "{\"" + big + "\":1}",
       "decode config: unknown field \"" + std::string(64, 'k') + "\"..."},
      {"a long number", "{\"log\":{\"level\":1" + std::string(1 << 20, '0') + "}}",
       "number overflow parsing '0.1e401'"},
      {"a long tag", "{\"inbounds\":[" + tun + "],\"route\":{\"final\":\"" + big + "\"}}",
       "route.final: outbound \"" + std::string(64, 'k') + "\"... not found"},
  };
  for (const Case& c : cases) {
    auto r = call("start", c.config, 10s, server.opts);
    ASSERT_TRUE(r) << c.name << ": " << r.error().text();
    EXPECT_FALSE(r->OK) << c.name;
    EXPECT_EQ(r->Status, "stopped") << c.name;
    EXPECT_THAT(r->Error, ::testing::HasSubstr(c.want)) << c.name;
    EXPECT_LT(r->Error.size(), 256u) << c.name;
  }
  // An output that the document names is not used, and the log line that says so quotes its beginning.
  auto r = call("start", "{\"log\":{\"output\":\"" + big + "\"},\"inbounds\":[" + tun + "]}", 10s, server.opts);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_THAT(r->Error, ::testing::HasSubstr("no-tun"));
  auto log = call("log", "", 5s, server.opts);
  ASSERT_TRUE(log) << log.error().text();
  EXPECT_THAT(log->Log, ::testing::HasSubstr("log output \"" + std::string(64, 'k') + "\"... from the configuration is not used\n"));
  EXPECT_LT(log->Log.size(), 512u);
}

TEST_F(ServerTest, LogAnswersTheTailOfTheEngineLog) {
  testing::TestServer server(dir.path, fake, "9.9.9-1");
  ASSERT_TRUE(call("start", "{}", 5s, server.opts));
  std::ofstream(dir.path + "/log/vpn.log") << std::string(100, 'a') << std::string(8192, 'b');
  auto r = call("log", "", 5s, server.opts);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->OK);
  EXPECT_EQ(r->Log, std::string(8192, 'b'));
}

TEST_F(ServerTest, SocketBelongsToTheOwnerWithModeSixHundred) {
  // A stale file at the socket path is replaced.
  std::ofstream(dir.path + "/helper.sock") << "stale";
  const mode_t before = ::umask(022);
  testing::TestServer server(dir.path, fake, "9.9.9-1", 4242);
  EXPECT_EQ(::umask(before), 022u) << "the umask of the bind is put back";
  struct stat st {};
  ASSERT_EQ(::stat(server.opts.socketPath.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_uid, 4242u);
  EXPECT_EQ(st.st_gid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  struct stat logDir {};
  ASSERT_EQ(::stat(server.opts.logDir.c_str(), &logDir), 0);
  EXPECT_TRUE(S_ISDIR(logDir.st_mode));
}

// Runs an exchange as user `uid` in a child process: 0 = answered, 1 = closed unanswered, 2 = could not connect.
// The child makes system calls only, as a fork of a process with threads may.
int exchangeAs(uid_t uid, const std::string& path) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(3);
    const int fd = testing::ConnectUnix(path);
    if (fd < 0) ::_exit(2);
    const char req[] = "{\"op\":\"status\"}";
    (void)::send(fd, req, sizeof(req) - 1, MSG_NOSIGNAL);
    char buf[256];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    ::_exit(n > 0 ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(ServerTest, OnlyTheOwnerAndRootAreServed) {
  testing::TestServer server(dir.path, fake, "9.9.9-1", 4242);
  ASSERT_EQ(::chmod(dir.path.c_str(), 0755), 0);
  EXPECT_EQ(exchangeAs(0, server.opts.socketPath), 0);
  EXPECT_EQ(exchangeAs(4242, server.opts.socketPath), 0);
  // The socket's mode keeps another user out...
  EXPECT_EQ(exchangeAs(65534, server.opts.socketPath), 2);
  // ...and were the mode ever wider, the peer check still closes the connection unanswered.
  ASSERT_EQ(::chmod(server.opts.socketPath.c_str(), 0666), 0);
  EXPECT_EQ(exchangeAs(65534, server.opts.socketPath), 1);
  EXPECT_EQ(exchangeAs(4242, server.opts.socketPath), 0);
}

TEST_F(ServerTest, RefusesBadOwnersNonRootAndUnusableSockets) {
  Options opts;
  opts.socketPath = dir.path + "/helper.sock";
  opts.logDir = dir.path + "/log";
  for (const std::int64_t owner : {std::int64_t{-1}, std::int64_t{4294967295}, std::int64_t{1} << 40}) {
    auto r = Serve("v", owner, opts);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(),
              "the owner user id " + std::to_string(owner) + " is out of range (0 to 4294967294)");
  }
  struct stat st {};
  EXPECT_NE(::stat(opts.socketPath.c_str(), &st), 0) << "nothing was touched";

  opts.socketPath = dir.path + "/missing/helper.sock";
  auto r = Serve("v", 0, opts);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "listen " + opts.socketPath + ": no such file or directory");

  const int status = ::calvimere::testing::RunInCopy(
      [&] {
        auto notRoot = Serve("v", 0, opts);
        return !notRoot && notRoot.error().text() == "the helper must run as root" ? 0 : 1;
      },
      {.nobody = true});
  EXPECT_EQ(status, 0);
}

// The watchdog's clock, set by the test; it starts at 0.
struct ManualClock {
  std::atomic<std::int64_t> ns{0};
  void Set(Duration d) { ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count(); }
  std::function<std::chrono::steady_clock::time_point()> Now() {
    return [this] { return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns.load())); };
  }
};

// Long enough for many ticks of 5 ms: the watchdog has looked at the clock as it is now set.
void letTheWatchdogLook() { std::this_thread::sleep_for(100ms); }

TEST_F(ServerTest, WatchdogStopsOnlyAnUnwatchedTunnel) {
  ManualClock clock;
  Options base;
  base.watchdogTick = 5ms;  // the production idle limit, on the test's clock
  base.test.now = clock.Now();
  testing::TestServer server(dir.path, fake, "9.9.9-1", 0, base);
  ASSERT_TRUE(call("start", "{}", 5s, server.opts));
  auto alive = [&] { return fake->Live(); };
  // Each connection counts; the limit is passed only when more than 60 s have gone since the last one.
  clock.Set(50s);
  ASSERT_TRUE(call("status", "", 5s, server.opts));
  for (const auto& [at, running] : {std::pair<Duration, int>{110s, 1}, std::pair<Duration, int>{110s + 1ns, 0}}) {
    clock.Set(at);
    letTheWatchdogLook();
    EXPECT_EQ(alive(), running) << std::chrono::duration_cast<std::chrono::nanoseconds>(at).count() << " ns";
  }
  auto r = call("status", "", 5s, server.opts);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, "stopped");
  // A stopped tunnel is left alone.
  clock.Set(1000s);
  letTheWatchdogLook();
  EXPECT_EQ(fake->Calls("close").size(), 1u);
}

TEST_F(ServerTest, AWatchdogThatCannotStartEndsServeWithNothingServed) {
  if (!::calvimere::testing::ThreadLimitAvailable()) GTEST_SKIP() << "needs root to limit threads";
  Options opts;
  opts.socketPath = dir.path + "/helper.sock";
  opts.logDir = dir.path + "/log";
  opts.engine.platform = fake;
  const auto openDescriptors = [] {
    std::error_code ec;
    const std::filesystem::directory_iterator it("/proc/self/fd", ec);
    return ec ? -1 : std::distance(it, std::filesystem::directory_iterator());
  };
  // Not one thread to spare: the watchdog is the first that Serve starts, before it accepts anything.
  const int status = ::calvimere::testing::WithThreadLimit(
      0,
      [&] {
        const auto before = openDescriptors();
        auto r = Serve("9.9.9-1", 0, opts);
        if (r || r.error().text() != "the helper could not start its watchdog") return 1;
        // The socket file may stay, as after any failed start, but nothing listens there and nothing is kept open.
        if (testing::ConnectUnix(opts.socketPath) >= 0 || errno != ECONNREFUSED) return 2;
        if (openDescriptors() != before) return 3;
        return 0;
      },
      10);
  EXPECT_EQ(status, 0) << "1: no such error, 2: the socket still served, 3: a descriptor left open, 142: Serve went on";
}

TEST_F(ServerTest, StillAnswersAfterManyRandomRequests) {
  testing::TestServer server(dir.path, fake, "9.9.9-1");
  std::mt19937 rng(20240611);
  using namespace std::string_literals;
  const std::string alphabet = "{}[]\":,\\ntrufalse0123456789opstaversionlog \x00\xff\xe2\x80\xa8"s;
  for (int i = 0; i < 10000; ++i) {
    std::string req;
    const int len = static_cast<int>(rng() % 64);
    if (rng() % 4 == 0) req = "{\"op\":\"";
    for (int j = 0; j < len; ++j) req += alphabet[rng() % alphabet.size()];
    Exchange(server.opts.socketPath, {req}, 0ms, true);
  }
  auto r = call("version", "", 5s, server.opts);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Version, "9.9.9-1");
  EXPECT_FALSE(server.Ended());
}

// The real server in a copy of the test program (testing/copy.h) whose descriptor limits are `soft` and `hard`; the
// copy serves the test's folder `dir` under the limits until it is ended with the test's LimitedServer.
class LimitedServer {
 public:
  // `memory`: when set, the most address space the child may add to what it has at the start. `maxUnread`: the
  // bound on connections whose requests are not read whole (by default high, so that they can pile up). `threads`:
  // when set, the most threads the child may run. `startDelay`: how long each start of its fake engine takes.
  // `held`: descriptors the child holds open before it serves.
  LimitedServer(const std::string& dir, rlim_t soft, rlim_t hard, rlim_t memory = 0, std::size_t maxUnread = 1000,
                rlim_t threads = 0, std::chrono::milliseconds startDelay = 0ms, int held = 0)
      : opts(optionsIn(dir, maxUnread, 0ms)),
        copy_(::calvimere::testing::StartCopy(
            [&]() -> int { serve(dir, soft, hard, memory, maxUnread, threads, startDelay, held); })) {
    pid = copy_.Pid();
    for (int i = 0; i < 1000 && Alive() && !call("status", "", 1s, opts); ++i) std::this_thread::sleep_for(10ms);
  }
  LimitedServer(const LimitedServer&) = delete;
  LimitedServer& operator=(const LimitedServer&) = delete;

  bool Alive() const { return copy_.Running(); }
  std::size_t OpenDescriptors() const {
    std::error_code ec;
    const std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec);
    return ec ? 0 : static_cast<std::size_t>(std::distance(it, std::filesystem::directory_iterator()));
  }

  Options opts;
  pid_t pid = -1;

 private:
  ::calvimere::testing::Copy copy_;  // the serving copy, ended with this

  static Options optionsIn(const std::string& dir, std::size_t maxUnread, std::chrono::milliseconds startDelay) {
    Options o;
    o.socketPath = dir + "/helper.sock";
    o.logDir = dir + "/log";
    auto fake = testing::FakeEngine();
    fake->Rescript([&](engine::test::Script& s) { s.startDelay = startDelay; });
    o.engine.platform = fake;
    o.acceptRetryPause = 10ms;
    o.maxUnreadConnections = maxUnread;
    o.idleLimit = std::chrono::hours(1);  // a slow exchange must not look like a desktop program gone away
    return o;
  }

  // The copy's side: a fresh process with one thread, so the limits can be set here.
  [[noreturn]] static void serve(const std::string& dir, rlim_t soft, rlim_t hard, rlim_t memory,
                                 std::size_t maxUnread, rlim_t threads, std::chrono::milliseconds startDelay,
                                 int held) {
    const Options o = optionsIn(dir, maxUnread, startDelay);
    const rlimit lim{soft, hard};
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) ::_exit(3);
    for (int i = 0; i < held; ++i) {
      if (::open("/dev/null", O_RDONLY | O_CLOEXEC) < 0) ::_exit(3);
    }
    if (threads > 0) {
      // Root's threads are never counted: the one thread there is takes a user id of its own first.
      const rlimit most{threads, threads};
      if (!::calvimere::testing::copy::ownUserID() || ::setrlimit(RLIMIT_NPROC, &most) != 0) ::_exit(3);
    }
    if (memory > 0) {
      std::ifstream status("/proc/self/status");
      std::string line;
      while (std::getline(status, line) && line.rfind("VmSize:", 0) != 0) {
      }
      const rlim_t now = std::strtoull(line.c_str() + 7, nullptr, 10) * 1024;
      const rlimit space{now + memory, now + memory};
      if (::setrlimit(RLIMIT_AS, &space) != 0) ::_exit(3);
    }
    (void)Serve("9.9.9-1", 0, o);
    ::_exit(1);
  }
};

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define CALVIMERE_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define CALVIMERE_SANITIZED 1
#endif
#endif

// Descriptors run out at accept while connections whose requests were read wait for a long start: accepting pauses
// until some are let go, and the helper goes on.
TEST_F(ServerTest, RunningOutOfDescriptorsIsAPause) {
#ifdef CALVIMERE_SANITIZED
  // The sanitizers' own checks open descriptors (a pipe to probe memory) and fail as errors once none is left.
  GTEST_SKIP() << "a sanitizer's runtime does not work without descriptors of its own";
#endif
  LimitedServer server(dir.path, 64, 64, 0, 1000, 0, 3s);
  auto sendAll = [](int fd, std::string_view req) {
    return ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size());
  };
  const int starter = testing::ConnectUnix(server.opts.socketPath);
  ASSERT_TRUE(starter >= 0 && sendAll(starter, R"({"op":"start","config":"{}"})")) << std::strerror(errno);
  // Each status request waits for the start, holding its descriptor; those beyond the limit wait to be accepted.
  std::vector<int> waiting;
  for (int i = 0; i < 100; ++i) {
    const int fd = testing::ConnectUnix(server.opts.socketPath);
    ASSERT_TRUE(fd >= 0 && sendAll(fd, R"({"op":"status"})")) << std::strerror(errno);
    waiting.push_back(fd);
  }
  for (int i = 0; i < 1000 && server.OpenDescriptors() < 64; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GE(server.OpenDescriptors(), 64u);
  // Accepting meets the limit every pause (10 ms) from here on.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(server.Alive());
  for (const int fd : waiting) ::close(fd);

  auto r = call("version", "", 10s, server.opts);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Version, "9.9.9-1");
  EXPECT_EQ(r->Status, "started");
  char answer[256];
  const ssize_t n = ::read(starter, answer, sizeof answer);
  EXPECT_EQ(std::string(answer, static_cast<std::size_t>(std::max<ssize_t>(n, 0))),
            "{\"ok\":true,\"status\":\"started\"}\n");
  ::close(starter);
  EXPECT_TRUE(server.Alive());
}

// Limits in force below what the production bound of unread connections needs: silent peers past them still leave
// the desktop program's exchanges answered within its own limits, its stop included.
struct Limits {
  const char* name;
  rlim_t descriptors;
  rlim_t threads;  // 0: no limit
  int held = 0;    // descriptors the helper holds before it serves
};

class ServerLimitsTest : public ::testing::TestWithParam<Limits> {
 protected:
  testing::TempDir dir;
};

TEST_P(ServerLimitsTest, TheUnreadBoundFollowsThem) {
  const Limits& l = GetParam();
#ifdef CALVIMERE_SANITIZED
  if (l.descriptors < 1024) GTEST_SKIP() << "a sanitizer's runtime does not work without descriptors of its own";
#endif
  if (l.threads > 0 && !::calvimere::testing::ThreadLimitAvailable()) GTEST_SKIP() << "needs root to limit threads";
  LimitedServer server(dir.path, l.descriptors, l.descriptors, 0, Options().maxUnreadConnections, l.threads, 0ms,
                       l.held);
  std::vector<int> silent;
  for (int i = 0; i < 100; ++i) {
    const int fd = testing::ConnectUnix(server.opts.socketPath);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    silent.push_back(fd);
  }
  // A start needs a thread of the engine's own besides its connection's.
  auto started = call("start", "{}", 5s, server.opts);
  ASSERT_TRUE(started) << started.error().text();
  EXPECT_TRUE(started->OK) << started->Error;
  EXPECT_EQ(started->Status, "started");
  auto stopped = call("stop", "", 5s, server.opts);
  ASSERT_TRUE(stopped) << stopped.error().text();
  EXPECT_EQ(stopped->Status, "stopped");
  for (const char* op : {"status", "version", "log"}) {
    auto r = call(op, "", 5s, server.opts);
    ASSERT_TRUE(r) << op << ": " << r.error().text();
    EXPECT_TRUE(r->OK) << op;
  }
  EXPECT_TRUE(server.Alive());
  for (const int fd : silent) ::close(fd);
}

INSTANTIATE_TEST_SUITE_P(Limits, ServerLimitsTest,
                         ::testing::Values(Limits{"descriptors", 48, 0}, Limits{"threads", 1024, 40},
                                           Limits{"descriptors_held", 64, 0, 24}),
                         [](const ::testing::TestParamInfo<Limits>& i) { return std::string(i.param.name); });

TEST_F(ServerTest, ARequestLargerThanTheMemoryAllowedIsDroppedAndServingGoesOn) {
#ifdef CALVIMERE_SANITIZED
  GTEST_SKIP() << "a sanitizer's allocator does not live under an address space limit";
#endif
  LimitedServer server(dir.path, 1024, 1024, rlim_t{192} << 20);
  ASSERT_TRUE(call("start", "{}", 5s, server.opts));
  const std::string wire = "{\"op\":\"version\",\"config\":\"" + std::string(256 << 20, 'x') + "\"}\n";
  // The helper stops reading once it has no memory for the text, and closes the connection unanswered.
  EXPECT_EQ(Exchange(server.opts.socketPath, {wire}), "");
  auto r = call("version", "", 5s, server.opts);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Version, "9.9.9-1");
  EXPECT_EQ(r->Status, "started");
  EXPECT_TRUE(server.Alive());
}

TEST_F(ServerTest, ANumberLargerThanTheMemoryAllowedIsStillAnswered) {
#ifdef CALVIMERE_SANITIZED
  GTEST_SKIP() << "a sanitizer's allocator does not live under an address space limit";
#endif
  LimitedServer server(dir.path, 1024, 1024, rlim_t{192} << 20);
  // The numbers of a request are never used: only whether they are numbers is, which takes no memory.
  const std::string wire = "{\"op\":\"version\",\"n\":[0." + std::string(128 << 20, '1') + ",1]}\n";
  EXPECT_EQ(Exchange(server.opts.socketPath, {wire}), "{\"ok\":true,\"status\":\"stopped\",\"version\":\"9.9.9-1\"}\n");
  EXPECT_TRUE(server.Alive());
}

// What large requests took goes back to the system once they are answered, also when several came at once (each
// thread reads into a heap of its own), so a helper that runs for weeks does not keep the peak of its largest ones.
TEST_F(ServerTest, LargeRequestsMemoryGoesBackOnceAnswered) {
#ifdef CALVIMERE_SANITIZED
  GTEST_SKIP() << "a sanitizer's allocator keeps memory by its own rules";
#endif
  LimitedServer server(dir.path, 1024, 1024);
  auto residentKB = [&] {
    std::ifstream status("/proc/" + std::to_string(server.pid) + "/status");
    std::string line;
    while (std::getline(status, line) && line.rfind("VmRSS:", 0) != 0) {
    }
    return std::strtol(line.c_str() + 6, nullptr, 10);
  };
  // Outbound-like records, with the quotes and "<" that the writer escapes.
  const std::string record = R"({"type":"vless","tag":"hk-01 <fast>","server":"203.0.113.7","server_port":443},)";
  std::string config;
  while (config.size() < (std::size_t{16} << 20)) config += record;
  const std::string wire = writeRequest({"version", config});
  config.clear();
  config.shrink_to_fit();
  const long before = residentKB();
  // A long one first: the allocator's own threshold moves up with the large blocks it has given back, as far as it
  // goes.
  ASSERT_EQ(Exchange(server.opts.socketPath, {writeRequest({"version", std::string(std::size_t{40} << 20, 'x')})}), "{\"ok\":true,\"status\":\"stopped\",\"version\":\"9.9.9-1\"}\n");
  std::vector<std::thread> senders;
  std::atomic<int> answered{0};
  for (int i = 0; i < 4; ++i) {
    senders.emplace_back([&] {
      if (Exchange(server.opts.socketPath, {wire}) == "{\"ok\":true,\"status\":\"stopped\",\"version\":\"9.9.9-1\"}\n") {
        ++answered;
      }
    });
  }
  for (std::thread& t : senders) t.join();
  EXPECT_EQ(answered, 4);
  EXPECT_LT(residentKB() - before, 8 << 10) << "KiB kept of four requests of " << (wire.size() >> 10) << " KiB";
}

TEST_F(ServerTest, TheSoftDescriptorLimitIsRaisedToTheHardOne) {
  LimitedServer server(dir.path, 64, 256);
  std::ifstream in("/proc/" + std::to_string(server.pid) + "/limits");
  std::string line;
  while (std::getline(in, line) && line.rfind("Max open files", 0) != 0) {
  }
  EXPECT_THAT(line, ::testing::MatchesRegex("Max open files +256 +256 +files *"));
}

// Connections whose requests have not come whole, silent or stalled half-way, are bounded together.
TEST_F(ServerTest, BeyondTheBoundTheOldestUnreadConnectionsAreClosed) {
  const std::string req = "{\"op\":\"version\"}";
  for (const std::size_t sent : {std::size_t{0}, std::size_t{1}, std::size_t{10}}) {
    testing::TempDir here;
    Options base;
    base.maxUnreadConnections = 8;
    testing::TestServer server(here.path, fake, "9.9.9-1", 0, base);
    std::vector<int> stalled;
    for (int i = 0; i < 12; ++i) {
      stalled.push_back(testing::ConnectUnix(server.opts.socketPath));
      (void)::send(stalled.back(), req.data(), sent, MSG_NOSIGNAL);
    }
    auto closed = [&] {
      std::vector<bool> ended;
      for (const int fd : stalled) {
        pollfd p{fd, POLLIN, 0};
        ended.push_back(::poll(&p, 1, 0) == 1);
      }
      return ended;
    };
    std::vector<bool> ended = closed();
    for (int i = 0; i < 500 && std::count(ended.begin(), ended.end(), true) < 4; ++i) {
      std::this_thread::sleep_for(10ms);
      ended = closed();
    }
    EXPECT_EQ(std::count(ended.begin(), ended.end(), true), 4) << "after " << sent << " bytes";
    EXPECT_FALSE(ended.back()) << "the newest stays, after " << sent << " bytes";
    // One that stayed is still served once it sends the rest.
    const auto open = std::find(ended.begin(), ended.end(), false) - ended.begin();
    const int fd = stalled[static_cast<std::size_t>(open)];
    ASSERT_EQ(::send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL),
              static_cast<ssize_t>(req.size() - sent));
    char buf[256];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    EXPECT_EQ(std::string(buf, static_cast<std::size_t>(std::max<ssize_t>(n, 0))),
              "{\"ok\":true,\"status\":\"stopped\",\"version\":\"9.9.9-1\"}\n")
        << "after " << sent << " bytes";
    for (const int c : stalled) ::close(c);
  }
}

// Once the bound has closed stalled peers and the rest have gone, the bound has room again: fresh exchanges are served.
TEST_F(ServerTest, ConnectionsClosedByTheBoundLeaveItsRoom) {
  Options base;
  base.maxUnreadConnections = 4;
  testing::TestServer server(dir.path, fake, "9.9.9-1", 0, base);
  std::vector<int> silent;
  for (int i = 0; i < 12; ++i) silent.push_back(testing::ConnectUnix(server.opts.socketPath));
  auto ended = [&] {
    return std::count_if(silent.begin(), silent.end(), [](int fd) {
      pollfd p{fd, POLLIN, 0};
      return ::poll(&p, 1, 0) == 1;
    });
  };
  for (int i = 0; i < 500 && ended() < 8; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(ended(), 8);
  for (const int fd : silent) ::close(fd);
  for (int i = 0; i < 8; ++i) {
    auto r = call("version", "", 5s, server.opts);
    ASSERT_TRUE(r) << "exchange " << i << ": " << r.error().text();
    EXPECT_EQ(r->Version, "9.9.9-1");
  }
}

// A start whose request has been read no longer counts as unread: peers that stall while it runs leave it answered.
TEST_F(ServerTest, AStartUnderWayIsNotClosedByTheBound) {
  Options base;
  base.maxUnreadConnections = 4;
  fake->Rescript([](engine::test::Script& s) { s.startDelay = 500ms; });
  testing::TestServer server(dir.path, fake, "9.9.9-1", 0, base);
  std::optional<base::Result<response>> started;
  std::thread starter([&] { started = call("start", "{}", 5s, server.opts); });
  for (int i = 0; i < 500; ++i) {
    if (fake->Starting() == 1) break;
    std::this_thread::sleep_for(1ms);
  }
  std::vector<int> silent;
  for (int i = 0; i < 12; ++i) silent.push_back(testing::ConnectUnix(server.opts.socketPath));
  starter.join();
  ASSERT_TRUE(*started) << started->error().text();
  EXPECT_EQ((*started)->Status, "started");
  for (const int fd : silent) ::close(fd);
}

// A request whose bytes keep coming, however slowly, is not taken for a stalled one by the bound, also when the
// silent connections come from the same process.
TEST_F(ServerTest, ARequestWhoseBytesKeepComingIsNotClosedByTheBound) {
  Options base;
  base.maxUnreadConnections = 4;
  testing::TestServer server(dir.path, fake, "9.9.9-1", 0, base);
  const std::string wire = writeRequest({"start", "\"" + std::string(2000, 'x') + "\""});
  std::vector<std::string> pieces;
  for (std::size_t at = 0; at < wire.size(); at += 100) pieces.push_back(wire.substr(at, 100));
  std::string answer;
  std::thread starter([&] { answer = Exchange(server.opts.socketPath, pieces, 10ms); });
  std::vector<int> silent;
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(10ms);
    silent.push_back(testing::ConnectUnix(server.opts.socketPath));
  }
  starter.join();
  EXPECT_EQ(answer, "{\"ok\":true,\"status\":\"started\"}\n");
  for (const int fd : silent) ::close(fd);
}

// Processes of the user other than the desktop program, opening silent connections to "helper.sock" in `dir` as fast
// as they can: each is a copy of the test program (testing/copy.h) that floods the socket until it is ended with the
// test's FloodingPeers.
class FloodingPeers {
 public:
  FloodingPeers(const std::string& dir, int processes) {
    const std::string socket = dir + "/helper.sock";
    for (int i = 0; i < processes; ++i) {
      peers_.push_back(::calvimere::testing::StartCopy([&]() -> int { flood(socket); }));
    }
  }
  ~FloodingPeers() {
    for (const ::calvimere::testing::Copy& peer : peers_) peer.Kill();  // all at once; each Copy then reaps its own
  }
  FloodingPeers(const FloodingPeers&) = delete;
  FloodingPeers& operator=(const FloodingPeers&) = delete;

 private:
  // Keeps its newest connections open, more of them than the helper's queue holds (so that those the helper takes
  // are still open), and no more, so that its own descriptors never run out.
  [[noreturn]] static void flood(const std::string& path) {
    const rlimit files{8192, 8192};
    if (::setrlimit(RLIMIT_NOFILE, &files) != 0) ::_exit(3);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    std::vector<int> open(8000, -1);
    for (std::size_t i = 0;; i = (i + 1) % open.size()) {
      if (open[i] >= 0) ::close(open[i]);
      // A blocking connect waits while the helper's queue is full, and gets in as soon as there is room.
      open[i] = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      (void)::connect(open[i], reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
    }
  }
  std::vector<::calvimere::testing::Copy> peers_;
};

TEST_F(ServerTest, TheDesktopProgramsLongStartIsAnsweredWhileOthersFloodTheSocket) {
  FloodingPeers others(dir.path, 4);
  testing::TestServer server(dir.path, fake, "9.9.9-1");
  // The product's size of document once the routing lists are in it.
  std::string config = "[";
  while (config.size() < (2u << 20)) config += "\"suffix.example.com\",";
  config += "0]";
  // Its bytes keep coming, but slowly enough that many others connect meanwhile.
  const std::string wire = writeRequest({"start", config});
  std::vector<std::string> pieces;
  for (std::size_t at = 0; at < wire.size(); at += 64 << 10) pieces.push_back(wire.substr(at, 64 << 10));
  EXPECT_EQ(Exchange(server.opts.socketPath, pieces, 20ms), "{\"ok\":true,\"status\":\"started\"}\n");
  // And through the desktop program's own client, at its own pace.
  auto r = call("start", config, 20s, server.opts);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->OK);
  auto s = call("status", "", 5s, server.opts);
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->Status, "started");
}

TEST_F(ServerTest, StalledRequestsLeaveTheDesktopProgramsExchangesAnswered) {
#ifdef CALVIMERE_SANITIZED
  GTEST_SKIP() << "a sanitizer's runtime does not work without descriptors of its own";
#endif
  // The production bound, and fewer descriptors than stalled peers.
  LimitedServer server(dir.path, 128, 128, 0, Options().maxUnreadConnections);
  ASSERT_TRUE(call("start", "{}", 5s, server.opts));
  std::vector<int> stalled;
  for (int i = 0; i < 300; ++i) {
    const int fd = testing::ConnectUnix(server.opts.socketPath);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(::send(fd, "{", 1, MSG_NOSIGNAL), 1);
    stalled.push_back(fd);
  }
  for (const char* op : {"status", "version", "log"}) {
    auto r = call(op, "", 5s, server.opts);
    ASSERT_TRUE(r) << op << ": " << r.error().text();
    EXPECT_TRUE(r->OK) << op;
  }
  EXPECT_TRUE(server.Alive());
  for (const int fd : stalled) ::close(fd);
}

// No thread to be had: the system refuses one, or there is no memory to make it.
TEST_F(ServerTest, AConnectionWithoutAThreadIsDroppedAndServingGoesOn) {
  for (const bool noMemory : {false, true}) {
    testing::TempDir here;
    // No thread beyond the server's own at first, then one.
    std::atomic<int> spare{0};
    Options base;
    base.test.startThread = [&spare, noMemory](std::function<void()> work) {
      if (spare.fetch_sub(1) <= 0) {
        if (noMemory) throw std::bad_alloc();
        return false;
      }
      std::thread(std::move(work)).detach();
      return true;
    };
    testing::TestServer server(here.path, fake, "9.9.9-1", 0, base);
    // Its one thread takes each connection and, as no other can be had to accept the next, closes it unanswered; by
    // then the readiness check's connection is gone too.
    EXPECT_EQ(Exchange(server.opts.socketPath, {R"({"op":"version"})"}), "") << noMemory;
    spare = 1;
    // The first connection keeps the server's thread waiting; the second thread takes the next one and, with no
    // third to be had, closes that silent one instead, whose thread then accepts again: both are answered.
    const int first = testing::ConnectUnix(server.opts.socketPath);
    EXPECT_EQ(Exchange(server.opts.socketPath, {R"({"op":"version"})"}),
              "{\"ok\":true,\"status\":\"stopped\",\"version\":\"9.9.9-1\"}\n")
        << noMemory;
    pollfd closed{first, POLLIN, 0};
    char byte;
    EXPECT_TRUE(::poll(&closed, 1, 5000) == 1 && ::read(first, &byte, 1) == 0) << noMemory;
    ::close(first);
    // Answered again once the first connection's thread is back to accepting.
    auto r = call("version", "", 5s, server.opts);
    for (int i = 0; i < 500 && !r; ++i) {
      std::this_thread::sleep_for(10ms);
      r = call("version", "", 5s, server.opts);
    }
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->Version, "9.9.9-1");
    EXPECT_FALSE(server.Ended());
  }
}

TEST_F(ServerTest, EveryAcceptedConnectionIsASignOfLifeAlsoOneWithoutAThread) {
  ManualClock clock;
  std::atomic<int> spare{1};
  Options base;
  base.watchdogTick = 5ms;
  base.test.now = clock.Now();
  base.test.startThread = [&spare](std::function<void()> work) {
    if (spare.fetch_sub(1) <= 0) return false;
    std::thread(std::move(work)).detach();
    return true;
  };
  testing::TestServer server(dir.path, fake, "9.9.9-1", 0, base);
  // Dropped while the readiness check's connection still held the first thread.
  auto started = call("start", "{}", 5s, server.opts);
  for (int i = 0; i < 500 && !started; ++i) {
    std::this_thread::sleep_for(10ms);
    started = call("start", "{}", 5s, server.opts);
  }
  ASSERT_TRUE(started) << started.error().text();
  ASSERT_EQ(started->Status, "started");
  // A second start holds one of the two threads for a while, with its request read; the other takes the next
  // connection and, with no third thread and no stalled connection to give one up, drops it unanswered.
  fake->Rescript([](engine::test::Script& s) { s.startDelay = 300ms; });
  std::thread restart([&] { EXPECT_TRUE(call("start", "{}", 5s, server.opts)); });
  for (int i = 0; i < 500; ++i) {
    if (fake->Starting() == 1) break;
    std::this_thread::sleep_for(1ms);
  }
  clock.Set(100s);
  EXPECT_EQ(Exchange(server.opts.socketPath, {R"({"op":"status"})"}), "");
  restart.join();
  // That connection was seen: the tunnel runs on once the start is done.
  letTheWatchdogLook();
  EXPECT_EQ(fake->Live(), 1);
}

// Each allocation that serving one exchange makes, refused in turn on any thread (the engine's included): that
// exchange may go unanswered, the helper goes on, and the status is "started" only with a tunnel that runs.
TEST_F(ServerTest, AnAllocationThatFailsDropsOnlyTheConnectionItServes) {
  if (!::calvimere::testing::AllocationFaultsAvailable()) GTEST_SKIP() << "no allocation can be refused in this build";
  Options base;
  base.watchdogTick = std::chrono::hours(1);
  testing::TestServer server(dir.path, fake, "9.9.9-1", 0, base);
  const std::string path = server.opts.socketPath;
  // The test's own side of an exchange allocates nothing, so that only the helper's allocations are counted.
  char answer[4096];
  auto exchange = [&](std::string_view req) {
    const int fd = testing::ConnectUnix(path);
    if (fd < 0) return;
    (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    while (::read(fd, answer, sizeof answer) > 0) {
    }
    ::close(fd);
  };
  const std::string_view requests[] = {R"({"op":"start","config":"{\"a\":[1,\"x\"]}"})", R"({"op":"status"})",
                                       R"({"op":"stop"})", R"({"op":"log"})", R"({"op":"nothing known"})"};
  for (const std::string_view req : requests) {
    exchange(req);  // the threads that serve are there before counting
    const long n = ::calvimere::testing::CountAllocations([&] { exchange(req); },
                                                          ::calvimere::testing::AllocationThreads::Any);
    ASSERT_GT(n, 0) << req;
    for (long i = 0; i < n; ++i) {
      {
        ::calvimere::testing::FailAllocation fail(i, ::calvimere::testing::AllocationThreads::Any);
        exchange(req);
      }
      auto r = call("status", "", 5s, server.opts);
      ASSERT_TRUE(r) << req << " at allocation " << i << ": " << r.error().text();
      EXPECT_EQ(fake->Live(), r->Status == "started" ? 1 : 0) << req << " at allocation " << i;
      EXPECT_NE(r->Status, "starting") << req << " at allocation " << i;
    }
  }
  EXPECT_FALSE(server.Ended());
}

TEST_F(ServerTest, ASecondHelperLeavesTheOneThatServesAlone) {
  testing::TestServer server(dir.path, fake, "9.9.9-1");
  ASSERT_TRUE(call("start", "{}", 5s, server.opts));
  Options again = server.opts;
  again.serveContext = base::Context::Background().WithTimeout(2s);  // a second server that serves ends here
  auto second = Serve("9.9.9-2", 0, again);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "another helper (version 9.9.9-1) already serves " + server.opts.socketPath);
  auto r = call("version", "", 5s, server.opts);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Version, "9.9.9-1");
  EXPECT_EQ(r->Status, "started");

  // A socket that nobody listens on any more is left over, and replaced.
  testing::TempDir other;
  const std::string stale = other.path + "/helper.sock";
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, stale.c_str(), sizeof(addr.sun_path) - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  ::close(fd);
  testing::TestServer replaced(other.path, fake, "9.9.9-3");
  auto v = call("version", "", 5s, replaced.opts);
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ(v->Version, "9.9.9-3");
}

// A socket whose queue is full refuses connections at once, as a stale one does, but something serves it: a second
// helper leaves it alone.
TEST_F(ServerTest, AFullQueueIsNotTakenForAStaleSocket) {
  const std::string path = dir.path + "/helper.sock";
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  std::vector<int> queued;
  for (int i = 0; i < 16; ++i) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    queued.push_back(fd);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) break;
  }
  ASSERT_EQ(errno, EAGAIN) << "the queue never filled";
  Options o;
  o.socketPath = path;
  o.logDir = dir.path + "/log";
  o.engine.platform = fake;
  o.connectLimit = 100ms;
  o.serveContext = base::Context::Background().WithTimeout(2s);  // a second server that serves ends here
  auto second = Serve("9.9.9-2", 0, o);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "another helper already serves " + path);
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  for (const int fd : queued) ::close(fd);
  ::close(listener);
}

TEST(ServerConcurrencyTest, StartsRunOneAfterAnother) {
  testing::TempDir dir;
  auto fake = testing::FakeEngine();
  fake->Rescript([](engine::test::Script& s) { s.startDelay = 150ms; });
  testing::TestServer server(dir.path, fake, "9.9.9-1");
  std::vector<std::thread> starters;
  std::vector<std::optional<response>> answers(3);
  for (std::size_t i = 0; i < answers.size(); ++i) {
    starters.emplace_back([&, i] {
      if (auto r = call("start", "{\"n\":" + std::to_string(i) + "}", 10s, server.opts)) answers[i] = *r;
    });
  }
  // Status requests meanwhile wait for the engine, but always get an answer.
  std::thread poller([&] {
    for (int i = 0; i < 5; ++i) {
      auto r = call("status", "", 10s, server.opts);
      EXPECT_TRUE(r);
    }
  });
  for (auto& t : starters) t.join();
  poller.join();
  for (const auto& a : answers) {
    ASSERT_TRUE(a);
    EXPECT_TRUE(a->OK);
    EXPECT_EQ(a->Status, "started");
  }
  EXPECT_EQ(fake->MostStarting(), 1);
  EXPECT_EQ(fake->Calls("decode").size(), 3u);
  EXPECT_EQ(fake->Live(), 1);
}

}  // namespace
}  // namespace calvimere::helper
