#include "helper/server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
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
  std::shared_ptr<testing::FakePlatform> fake = std::make_shared<testing::FakePlatform>();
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
  {
    std::lock_guard lock(fake->st->mu);
    ASSERT_EQ(fake->st->configs.size(), 1u);
    EXPECT_EQ(fake->st->configs[0], config);
  }
  r = call("stop", "", 5s, server.opts);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, "stopped");
  std::lock_guard lock(fake->st->mu);
  EXPECT_EQ(fake->st->alive, 0);
}

TEST_F(ServerTest, FailedStartsAnswerTheEnginesError) {
  testing::TestServer server(dir.path, fake, "9.9.9-1");
  // Without "config" the decoder fails on the empty text.
  const std::string decodeErr = fake->Decode(base::Context::Background(), "").error().text();
  EXPECT_EQ(Exchange(server.opts.socketPath, {R"({"op":"start"})"}),
            writeResponse({false, decodeErr, "stopped", "", ""}));

  fake->st->startError = "open tun: Operation not permitted";
  auto r = call("start", "{}", 5s, server.opts);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->OK);
  EXPECT_EQ(r->Status, "stopped");
  EXPECT_EQ(r->Error,
            "The VPN needs administrator rights. Start Calvimere VPN as administrator. (open tun: Operation not "
            "permitted)");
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

TEST_F(ServerTest, WatchdogStopsOnlyAnUnwatchedTunnel) {
  Options base;
  base.watchdogTick = 50ms;
  base.idleLimit = 400ms;
  testing::TestServer server(dir.path, fake, "9.9.9-1", 0, base);
  ASSERT_TRUE(call("start", "{}", 5s, server.opts));

  // Polled more often than the limit: it keeps running.
  for (int i = 0; i < 12; ++i) {
    auto r = call("status", "", 5s, server.opts);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Status, "started");
    std::this_thread::sleep_for(100ms);
  }
  // Left alone: stopped at the first tick after the limit.
  std::this_thread::sleep_for(700ms);
  auto r = call("status", "", 5s, server.opts);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, "stopped");
  std::lock_guard lock(fake->st->mu);
  EXPECT_EQ(fake->st->alive, 0);
  EXPECT_EQ(fake->st->closes, 1);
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

// The real server in a child process whose descriptor limits are `soft` and `hard`; the child ends with the test. The
// child is this test program run afresh for the one test that makes it (a fork that went on to run library code
// could inherit a lock that another thread held at the fork): the test's LimitedServer finds kChildVar set and serves
// there instead, under the limits, until it is killed.
class LimitedServer {
 public:
  static constexpr const char* kChildVar = "CALVIMERE_LIMITED_SERVER_DIR";

  // `memory`: when set, the most address space the child may add to what it has at the start. `maxUnread`: the
  // bound on connections whose requests are not read whole (by default high, so that they can pile up).
  LimitedServer(const std::string& dir, rlim_t soft, rlim_t hard, rlim_t memory = 0, std::size_t maxUnread = 1000) {
    if (const char* parentDir = std::getenv(kChildVar)) {
      std::filesystem::remove_all(dir);  // the child's own, unused
      serve(parentDir, soft, hard, memory, maxUnread);
    }
    opts = optionsIn(dir, maxUnread);
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
    std::vector<std::string> env = {std::string(kChildVar) + "=" + dir};
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    std::string self = "/proc/self/exe";
    std::vector<char*> argv = {self.data(), filter.data(), nullptr};
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    pid = ::fork();
    if (pid == 0) {
      // Only calls that are safe after a fork until the exec.
      if (quiet >= 0) ::dup2(quiet, STDOUT_FILENO);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    if (quiet >= 0) ::close(quiet);
    for (int i = 0; i < 1000 && Alive() && !call("status", "", 1s, opts); ++i) std::this_thread::sleep_for(10ms);
  }
  ~LimitedServer() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  LimitedServer(const LimitedServer&) = delete;
  LimitedServer& operator=(const LimitedServer&) = delete;

  bool Alive() const { return ::waitpid(pid, nullptr, WNOHANG) == 0; }
  std::size_t OpenDescriptors() const {
    std::error_code ec;
    const std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec);
    return ec ? 0 : static_cast<std::size_t>(std::distance(it, std::filesystem::directory_iterator()));
  }

  Options opts;
  pid_t pid = -1;

 private:
  static Options optionsIn(const std::string& dir, std::size_t maxUnread) {
    Options o;
    o.socketPath = dir + "/helper.sock";
    o.logDir = dir + "/log";
    o.engine.platform = std::make_shared<testing::FakePlatform>();
    o.maxUnreadConnections = maxUnread;
    o.idleLimit = std::chrono::hours(1);  // a slow exchange must not look like a desktop program gone away
    return o;
  }

  // The child's side: a fresh process with one thread, so the limits can be set here.
  [[noreturn]] static void serve(const std::string& dir, rlim_t soft, rlim_t hard, rlim_t memory,
                                 std::size_t maxUnread) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    const Options o = optionsIn(dir, maxUnread);
    const rlimit lim{soft, hard};
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) ::_exit(3);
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

TEST_F(ServerTest, RunningOutOfDescriptorsIsAPause) {
#ifdef CALVIMERE_SANITIZED
  // The sanitizers' own checks open descriptors (a pipe to probe memory) and fail as errors once none is left.
  GTEST_SKIP() << "a sanitizer's runtime does not work without descriptors of its own";
#endif
  LimitedServer server(dir.path, 64, 64);
  auto started = call("start", "{}", 5s, server.opts);
  ASSERT_TRUE(started) << started.error().text();
  ASSERT_EQ(started->Status, "started");

  std::vector<int> silent;
  for (int i = 0; i < 100; ++i) {
    const int fd = testing::ConnectUnix(server.opts.socketPath);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    silent.push_back(fd);
  }
  // The helper holds every descriptor it may have; the connections beyond them wait to be accepted.
  for (int i = 0; i < 1000 && server.OpenDescriptors() < 64; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GE(server.OpenDescriptors(), 64u);
  for (const int fd : silent) ::close(fd);

  auto r = call("version", "", 5s, server.opts);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Version, "9.9.9-1");
  EXPECT_EQ(r->Status, "started");
  EXPECT_TRUE(server.Alive());
}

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
    // The first connection keeps the server's thread waiting; the second thread takes the next ones and, with no
    // third to be had, closes each unanswered.
    const int first = testing::ConnectUnix(server.opts.socketPath);
    EXPECT_EQ(Exchange(server.opts.socketPath, {R"({"op":"version"})"}), "") << noMemory;
    EXPECT_EQ(Exchange(server.opts.socketPath, {R"({"op":"status"})"}), "") << noMemory;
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
  std::atomic<int> spare{1};
  Options base;
  base.watchdogTick = 50ms;
  base.idleLimit = 400ms;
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
  // One silent connection holds one of the two threads; the other takes each next one and, with no third to be had,
  // drops it unanswered. The desktop program's polls still show that it is there.
  // Until a probe shows it held: the two threads may take it and the probe in either order.
  int first = -1;
  for (int i = 0; i < 100; ++i) {
    if (first >= 0) ::close(first);
    first = testing::ConnectUnix(server.opts.socketPath);
    std::this_thread::sleep_for(20ms);
    if (Exchange(server.opts.socketPath, {R"({"op":"status"})"}).empty()) break;
  }
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ(Exchange(server.opts.socketPath, {R"({"op":"status"})"}), "");
    std::this_thread::sleep_for(100ms);
  }
  ::close(first);
  auto r = call("status", "", 5s, server.opts);
  for (int i = 0; i < 500 && !r; ++i) {
    std::this_thread::sleep_for(10ms);
    r = call("status", "", 5s, server.opts);
  }
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Status, "started");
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
      std::lock_guard lock(fake->st->mu);
      EXPECT_EQ(fake->st->alive, r->Status == "started" ? 1 : 0) << req << " at allocation " << i;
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

TEST(ServerConcurrencyTest, StartsRunOneAfterAnother) {
  testing::TempDir dir;
  auto fake = std::make_shared<testing::FakePlatform>();
  fake->st->startDelay = 150ms;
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
  std::lock_guard lock(fake->st->mu);
  EXPECT_EQ(fake->st->maxRunning, 1);
  EXPECT_EQ(fake->st->configs.size(), 3u);
  EXPECT_EQ(fake->st->alive, 1);
}

}  // namespace
}  // namespace calvimere::helper
