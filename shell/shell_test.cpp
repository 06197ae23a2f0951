// The window under Xvfb: the test program (shell/testapp) is started as a child and reports what its page saw.
// This process is a child subreaper, so WebKit's helper processes that outlive the test program come back to it
// and every test fails when any of them is still there after the program ended.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "base/files.h"
#include "base/json.h"
#include "testing/children.h"
#include "testing/command.h"

// Last: its macros (None, Status, ...) would clash with the headers above.
#include <X11/Xlib.h>

namespace calvimere::shell {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ::testing::HasSubstr;
using json = base::json::Value;

struct Child {
  pid_t pid = -1;
  int in = -1;   // its standard input
  int out = -1;  // its standard output
  std::string buffered;
  std::vector<std::string> lines;
  std::string err;  // standard error, read at the end
  int errFd = -1;
};

class ShellWindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }

  void TearDown() override { ExpectNoStrays(); }

  // Starts the test program with `args`; `env` entries replace (or, with an empty value, remove) variables.
  Child Start(const std::vector<std::string>& args, const std::map<std::string, std::optional<std::string>>& env = {},
              const std::string& dir = "") {
    int in[2], out[2], err[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    std::vector<std::string> envs;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string kv = *e;
      if (env.count(kv.substr(0, kv.find('='))) == 0) envs.push_back(kv);
    }
    for (const auto& [k, v] : env) {
      if (v) envs.push_back(k + "=" + *v);
    }
    std::vector<std::string> argv = {CALVIMERE_SHELL_TESTAPP};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      if (!dir.empty() && ::chdir(dir.c_str()) != 0) ::_exit(126);
      std::vector<char*> a, e;
      for (auto& s : argv) a.push_back(s.data());
      a.push_back(nullptr);
      for (auto& s : envs) e.push_back(s.data());
      e.push_back(nullptr);
      ::execve(a[0], a.data(), e.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    Child c;
    c.pid = pid;
    c.in = in[1];
    c.out = out[0];
    c.errFd = err[0];
    return c;
  }

  // Reads lines until one starts with `prefix`; returns it (empty on time-out or end of output).
  std::string WaitLine(Child& c, const std::string& prefix, Clock::duration limit = 60s) {
    auto deadline = Clock::now() + limit;
    for (;;) {
      for (const auto& l : c.lines) {
        if (l.rfind(prefix, 0) == 0) return l;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0 || c.out < 0) return "";
      pollfd p{c.out, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(c.out, buf, sizeof buf);
      if (n <= 0) {
        ::close(c.out);
        c.out = -1;
        continue;
      }
      c.buffered.append(buf, static_cast<std::size_t>(n));
      for (std::size_t nl; (nl = c.buffered.find('\n')) != std::string::npos;) {
        c.lines.push_back(c.buffered.substr(0, nl));
        c.buffered.erase(0, nl + 1);
      }
    }
  }

  json Report(Child& c, const std::string& key) {
    std::string line = WaitLine(c, "report " + key + " ");
    if (line.empty()) {
      ADD_FAILURE() << "no report " << key;
      return nullptr;
    }
    auto v = base::json::Parse(line.substr(8 + key.size()));
    EXPECT_TRUE(v.ok()) << line;
    return v ? std::move(v->value()) : json(nullptr);
  }

  // Closes its standard input (the program asks its window to close) and waits for the exit status.
  int Finish(Child& c, bool closeInput = true, Clock::duration limit = 30s) {
    if (closeInput && c.in >= 0) {
      ::close(c.in);
      c.in = -1;
    }
    auto deadline = Clock::now() + limit;
    int status = 0;
    for (;;) {
      pid_t r = ::waitpid(c.pid, &status, WNOHANG);
      if (r == c.pid) break;
      if (Clock::now() > deadline) {
        ADD_FAILURE() << "test program did not end";
        ::kill(c.pid, SIGKILL);
        ::waitpid(c.pid, &status, 0);
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    WaitLine(c, "\x01", 0s);  // drain what is left
    while (c.out >= 0) WaitLine(c, "\x01", 1s);
    char buf[4096];
    ssize_t n;
    while ((n = ::read(c.errFd, buf, sizeof buf)) > 0) c.err.append(buf, static_cast<std::size_t>(n));
    ::close(c.errFd);
    if (c.in >= 0) ::close(c.in);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // Every process we started, and every helper process of theirs, must be gone.
  void ExpectNoStrays() {
    auto deadline = Clock::now() + 10s;
    std::vector<pid_t> left;
    for (;;) {
      while (::waitpid(-1, nullptr, WNOHANG) > 0) {
      }
      left = ::calvimere::testing::ChildrenOf(::getpid());
      if (left.empty() || Clock::now() > deadline) break;
      std::this_thread::sleep_for(50ms);
    }
    for (pid_t p : left) {
      ADD_FAILURE() << "process " << p << " outlived the test program: " << Comm(p);
      ::kill(p, SIGKILL);
      ::waitpid(p, nullptr, 0);
    }
  }

  static std::string Comm(pid_t p) {
    const auto read = base::ReadFile("/proc/" + std::to_string(p) + "/comm");
    std::string s = read ? *read : "";
    if (auto end = s.find('\n'); end != std::string::npos) s.resize(end);
    return s;
  }

  // What a window manager sends when the close button is pressed.
  static bool SendDeleteRequest(const std::string& id) {
    Display* d = XOpenDisplay(nullptr);
    if (d == nullptr) return false;
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = std::stoul(id);
    e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    bool sent = XSendEvent(d, e.xclient.window, False, NoEventMask, &e) != 0;
    XCloseDisplay(d);
    return sent;
  }

  static std::string WindowID(pid_t pid) {
    for (int i = 0; i < 100; ++i) {
      std::string id = calvimere::testing::CommandOutput("xdotool search --all --onlyvisible --pid " + std::to_string(pid) + " --name '^Shell Test$' 2>/dev/null | head -1");
      if (!id.empty()) return id;
      std::this_thread::sleep_for(100ms);
    }
    return "";
  }
};

TEST_F(ShellWindowTest, CallsEventsAndQuestions) {
  Child c = Start({"calls"});
  json r = Report(c, "calls");
  ASSERT_TRUE(r.is_object());
  EXPECT_EQ(r["add"], json::parse(R"({"ok":42})"));
  EXPECT_EQ(r["generated"], json::parse(R"({"ok":3})"));
  EXPECT_EQ(r["fail"], json::parse(R"({"err":"the tunnel did not start"})"));
  EXPECT_EQ(r["tooFew"]["err"], "App.Add: takes 2 arguments, got 1");
  EXPECT_EQ(r["tooMany"]["err"], "App.Add: takes 2 arguments, got 3");
  EXPECT_EQ(r["kind"]["err"], "App.Add: argument 1 must be a whole number, got string");
  EXPECT_EQ(r["fraction"]["err"], "App.Add: argument 1 must be a whole number, got a fractional number");
  EXPECT_EQ(r["greet"], json::parse(R"({"ok":{"text":"HELLO, Ann","length":3,"note":"loud"}})"));
  EXPECT_EQ(r["greetQuiet"], json::parse(R"({"ok":{"text":"hello, Bo","length":2}})"));
  EXPECT_EQ(r["greetFail"], json::parse(R"({"err":"no name given"})"));
  EXPECT_EQ(r["echo"], json::parse(R"({"ok":{"a":[1,"</script>\u2028",null,true]}})"));
  EXPECT_EQ(r["parallel"], json::parse("[2,4,6]"));
  json ticks = json::array();
  for (int i = 0; i < 200; ++i) ticks.push_back(i);
  EXPECT_EQ(r["ticks"], ticks);  // every event, in the order sent
  EXPECT_EQ(r["tickText"], "</script>\u2028\xef\xbf\xbd end");
  EXPECT_EQ(r["afterOff"], 0);
  EXPECT_EQ(r["early"], json::parse("[1,2,3]"));  // sent by the start-up hook before the page had loaded
  // Pressed "Yes"; activated the default ("Later"); closed without a button (the cancel button "No").
  EXPECT_EQ(r["answers"], json::parse(R"([{"ok":"Yes"},{"ok":"Later"},{"ok":"No"}])"));
  EXPECT_EQ(Finish(c), 0) << c.err;
  EXPECT_NE(WaitLine(c, "before-close 1 close", 0s), "");
  EXPECT_EQ(std::count(c.lines.begin(), c.lines.end(), "shutdown"), 1);
  EXPECT_EQ(c.lines.back(), "shutdown");
}

TEST_F(ShellWindowTest, ACallWithoutAThreadIsRefusedAndTheNextIsAnswered) {
  Child c = Start({"nothreads"});
  json r = Report(c, "nothreads");
  ASSERT_TRUE(r.is_object());
  EXPECT_EQ(r["refused"], json::parse(R"({"err":"the call could not start: the system has no thread to spare"})"));
  EXPECT_EQ(r["next"], json::parse(R"({"ok":5})"));
  EXPECT_EQ(Finish(c), 0) << c.err;
}

TEST_F(ShellWindowTest, WithoutAThreadForTheBeforeCloseHookTheWindowStaysAndClosesLater) {
  // Closing without asking the hook could leave the tunnel up; a close stuck half-way would never end the program.
  Child c = Start({"noclosethread"});
  EXPECT_EQ(Report(c, "alive"), 5);
  EXPECT_NE(WaitLine(c, "shutdown"), "");
  EXPECT_EQ(Finish(c, false), 0) << c.err;
  std::vector<std::string> hooks;
  for (const auto& l : c.lines) {
    if (l.rfind("before-close", 0) == 0 || l == "shutdown") hooks.push_back(l);
  }
  EXPECT_EQ(hooks, (std::vector<std::string>{"before-close 1 close", "shutdown"}));
}

TEST_F(ShellWindowTest, BeforeCloseVetoKeepsWindowWithoutBlockingTheLoop) {
  Child c = Start({"veto"});
  json during = Report(c, "during");
  EXPECT_LT(during["ms"].get<int>(), 3000) << "a call waited for the before-close hook";
  EXPECT_NE(WaitLine(c, "before-close 1 keep"), "");
  auto at = [&](const std::string& prefix) {
    return std::find_if(c.lines.begin(), c.lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
  };
  EXPECT_LT(at("report during"), at("before-close 1 keep")) << "the call was answered only after the hook";
  EXPECT_EQ(Report(c, "alive"), 5);  // the window and its page are still there
  EXPECT_NE(WaitLine(c, "shutdown"), "");
  EXPECT_EQ(Finish(c, false), 0) << c.err;
  std::vector<std::string> hooks;
  for (const auto& l : c.lines) {
    if (l.rfind("before-close", 0) == 0 || l == "shutdown") hooks.push_back(l);
  }
  EXPECT_EQ(hooks, (std::vector<std::string>{"before-close 1 keep", "before-close 2 close", "shutdown"}));
}

TEST_F(ShellWindowTest, SecondStartHandsOverAndExits1) {
  std::string id = "calvimere-shell-test-" + std::to_string(::getpid());
  std::string dir = ::testing::TempDir();
  Child first = Start({"screen"}, {{"CALVIMERE_SHELL_TEST_ID", id}});
  ASSERT_NE(WaitLine(first, "startup"), "");
  Child second = Start({"screen", "--reconnect", "two words"}, {{"CALVIMERE_SHELL_TEST_ID", id}}, dir);
  EXPECT_EQ(Finish(second, false, 20s), 1) << second.err;
  EXPECT_EQ(std::count(second.lines.begin(), second.lines.end(), "startup"), 0);  // its own hook never ran
  std::string line = WaitLine(first, "second-start ");
  ASSERT_NE(line, "");
  auto got = base::json::Parse(line.substr(13));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->value()["args"], json::parse(R"(["screen","--reconnect","two words"])"));
  EXPECT_EQ(std::filesystem::canonical(got->value()["dir"].get<std::string>()), std::filesystem::canonical(dir));
  EXPECT_EQ(Finish(first), 0) << first.err;
}

TEST_F(ShellWindowTest, NavigationOutsideTheSchemeIsRefused) {
  httplib::Server server;
  std::atomic<int> hits{0};
  server.Get(".*", [&](const httplib::Request&, httplib::Response& res) {
    ++hits;
    res.set_content("<script>window.webkit.messageHandlers.calvimere.postMessage('x')</script>", "text/html");
  });
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  Child c = Start({"navigate", "http://127.0.0.1:" + std::to_string(port) + "/"});
  json r = Report(c, "navigate");
  EXPECT_EQ(r["href"], "app://localhost/index.html");
  EXPECT_EQ(r["fetched"], true);  // the fetch was refused
  EXPECT_EQ(hits.load(), 0) << "the page reached the network";
  EXPECT_EQ(Finish(c), 0) << c.err;
  server.stop();
  serving.join();
}

TEST_F(ShellWindowTest, ScreenshotShowsThePageRendered) {
  Child c = Start({"screen"});
  json r = Report(c, "painted");
  EXPECT_EQ(r["ratio"], 1);
  std::string id = WindowID(c.pid);
  ASSERT_NE(id, "");
  // Away from the other tests' windows, which all sit at 0,0 without a window manager.
  calvimere::testing::CommandOutput("xdotool windowmove --sync " + id + " 584 0 2>/dev/null");
  std::string shot = ::testing::TempDir() + "/shell-screenshot-" + std::to_string(::getpid()) + ".png";
  auto pixel = [&](int x, int y) {
    return calvimere::testing::CommandOutput("/usr/bin/convert " + shot + " -format '%[pixel:p{" + std::to_string(x) + "," + std::to_string(y) +
               "}]' info: 2>/dev/null");
  };
  // After the move the window repaints what was exposed; a busy machine takes a moment.
  std::string box, background;
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_for(200ms);
    if (calvimere::testing::CommandOutput("/usr/bin/import -window " + id + " " + shot + " >/dev/null 2>&1; echo $?") != "0") continue;
    box = pixel(220, 100);
    background = pixel(10, 600);
    if (box == "srgb(31,111,235)" && background == "srgb(246,247,249)") break;
  }
  EXPECT_EQ(calvimere::testing::CommandOutput("/usr/bin/convert " + shot + " -format '%wx%h' info:"), "440x680");
  EXPECT_EQ(box, "srgb(31,111,235)");           // the box
  EXPECT_EQ(background, "srgb(246,247,249)");   // the page's background
  // The program name, the icon and the minimum size reach the window manager.
  EXPECT_THAT(calvimere::testing::CommandOutput("xprop -id " + id + " WM_CLASS"), HasSubstr("\"calvimere-shell-test\", \"calvimere-shell-test\""));
  EXPECT_THAT(calvimere::testing::CommandOutput("xprop -id " + id + " _NET_WM_ICON | head -c 300"), HasSubstr("Icon (64 x 64)"));
  EXPECT_THAT(calvimere::testing::CommandOutput("xprop -id " + id + " WM_NORMAL_HINTS"), HasSubstr("minimum size: 380 by 560"));
  EXPECT_EQ(WaitLine(c, "report done"), "report done true");
  // The close button goes through the before-close hook too.
  ASSERT_TRUE(SendDeleteRequest(id));
  EXPECT_NE(WaitLine(c, "shutdown"), "");
  EXPECT_EQ(Finish(c, false), 0) << c.err;
  EXPECT_NE(WaitLine(c, "before-close 1 close", 0s), "");
  if (!HasFailure()) std::filesystem::remove(shot);  // kept to look at when something failed
}

TEST_F(ShellWindowTest, ScaledDisplayRendersAtTwiceThePixels) {
  Child c = Start({"screen"}, {{"GDK_SCALE", "2"}});
  json r = Report(c, "painted");
  EXPECT_EQ(r["ratio"], 2);
  EXPECT_EQ(r["width"], 440);  // CSS pixels stay as laid out
  std::string id = WindowID(c.pid);
  ASSERT_NE(id, "");
  EXPECT_THAT(calvimere::testing::CommandOutput("xdotool getwindowgeometry " + id), HasSubstr("Geometry: 880x1360"));
  EXPECT_EQ(Finish(c), 0) << c.err;
}

TEST_F(ShellWindowTest, StartFailuresAreClearErrors) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;
    std::string error;
  };
  const Case cases[] = {
      {{"screen"}, {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}},
       "error: cannot open the window: no display (neither DISPLAY nor WAYLAND_DISPLAY is set)"},
      {{"screen"}, {{"DISPLAY", ":9999"}, {"WAYLAND_DISPLAY", std::nullopt}},
       "error: cannot open the window: cannot open display :9999"},
      {{"badicon"}, {}, "error: window icon: "},
      {{"nostartup"}, {}, "error: cannot start the window: the system has no thread to spare"},
  };
  for (const auto& k : cases) {
    Child c = Start(k.args, k.env);
    EXPECT_EQ(Finish(c, false), 1);
    EXPECT_THAT(c.err, HasSubstr(k.error));
    EXPECT_EQ(std::count(c.lines.begin(), c.lines.end(), "startup"), 0);
  }
}

}  // namespace
}  // namespace calvimere::shell
