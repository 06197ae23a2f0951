// The real screens running in the test program (testapp/main.cpp) with the fake program object, driven from a test:
// scripted answers and events go in, the page's state and the calls it made come out.
//
//   Screens s(HomeView());
//   s.Answer("Connect", Fail("out_of_plan"));
//   s.Click("#connect");
//   EXPECT_EQ(s.Eventually([&] { return s.State()["sheet"]; }, "outOfPlan"), "outOfPlan");
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"

namespace calvimere::frontend::testing {

using json = base::json::Value;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A view as the program sends it: logged in with an active account, stopped, two own locations.
inline json HomeView() {
  return json::parse(R"({"version":"1.0.0-1002670","loggedIn":true,
    "account":{"email":"ann@example.com","status":"ACTIVE","used_bytes":0,"limit_bytes":0,"expires_at":0,
               "devices":1,"max_devices":1},
    "status":"stopped","preparing":false,"refreshing":false,"selected":"","allForeign":false,
    "locations":[{"id":"own:Tokyo","name":"Tokyo","own":true,"pingMs":-1,"selected":false},
                 {"id":"own:Frankfurt","name":"Frankfurt","own":true,"pingMs":-1,"selected":false}],
    "hasOwn":true,"unread":0,"update":null,"updating":false,"admin":false,"portable":false,"autoConnect":false,
    "platform":"linux","support":"help@calvimere.example","shop":true,"vpnGate":true})");
}

inline json LoginView() {
  json v = HomeView();
  v["loggedIn"] = false;
  v["account"] = nullptr;
  return v;
}

// `base` with the keys of `patch` replaced (one level; a null in the patch sets null).
inline json With(json base, const json& patch) {
  for (auto it = patch.begin(); it != patch.end(); ++it) base[it.key()] = it.value();
  return base;
}

struct Scripted {
  json value = nullptr;
  std::optional<std::string> error;
  bool hold = false;
};
inline Scripted Value(json v, bool hold = false) {
  Scripted a;
  a.value = std::move(v);
  a.hold = hold;
  return a;
}
inline Scripted Fail(std::string error, bool hold = false) {
  Scripted a;
  a.error = std::move(error);
  a.hold = hold;
  return a;
}

class Screens {
 public:
  // Starts the test program showing `page` with `view` as the program's view, with `env` ("NAME=VALUE") added to
  // its environment; waits until the page has drawn it unless `waitReady` is false.
  explicit Screens(const json& view, bool waitReady = true, const std::string& page = "test-drive.html",
                   const std::vector<std::string>& env = {}) {
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    // Everything the child needs is made before the fork: it only execs.
    std::string prog = CALVIMERE_FRONTEND_TESTAPP;
    std::vector<std::string> vars = env;
    for (char** e = environ; *e != nullptr; ++e) vars.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    char* argv[] = {prog.data(), const_cast<char*>(page.c_str()), nullptr};
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::execve(prog.c_str(), argv, envp.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
    if (!view.is_null()) Send({{"op", "view"}, {"value", view}});
    if (waitReady) {
      EXPECT_NE(WaitLine("startup"), "") << "the window did not start";
      EXPECT_NE(WaitLine("report ready "), "") << "the page did not draw its first view";
    }
  }
  Screens(const Screens&) = delete;
  Screens& operator=(const Screens&) = delete;
  ~Screens() {
    Finish();
    if (!::testing::Test::HasFailure()) {
      for (const auto& f : shots_) ::unlink(f.c_str());
    }
  }

  void Send(const json& command) {
    std::string line = base::json::Write(command) + "\n";
    if (in_ >= 0) {
      EXPECT_EQ(::write(in_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    }
  }

  // Queues one answer of `method`.
  void Answer(const std::string& method, const Scripted& a) {
    json c = {{"op", "answer"}, {"method", method}, {"value", a.value}, {"hold", a.hold}};
    if (a.error) c["error"] = *a.error;
    Send(c);
  }
  void Release(const std::string& method) { Send({{"op", "release"}, {"method", method}}); }
  void SetView(const json& view) { Send({{"op", "view"}, {"value", view}}); }
  void Emit(const std::string& name, const json& value) {
    Send({{"op", "emit"}, {"name", name}, {"value", value}});
  }
  // An event and a round trip behind it, so the page has handled the event when this returns.
  void EmitView(const json& view) {
    Emit("view", view);
    State();
  }

  // One driver command; answers what the driver reported.
  json Drive(json command) {
    std::string id = std::to_string(++lastId_);
    command["op"] = "drive";
    command["id"] = id;
    Send(command);
    std::string line = WaitLine("report " + id + " ");
    if (line.empty()) {
      ADD_FAILURE() << "the page did not answer " << base::json::Write(command);
      return nullptr;
    }
    auto v = base::json::Parse(line.substr(8 + id.size()));
    EXPECT_TRUE(v.ok()) << line;
    return v ? std::move(v->value()) : json(nullptr);
  }
  json State() { return Drive({{"what", "state"}}); }
  // The element's text, state and attributes; null when it is not on the page.
  json Query(const std::string& sel) { return Drive({{"what", "query"}, {"sel", sel}}); }
  json All(const std::string& sel) { return Drive({{"what", "all"}, {"sel", sel}}); }
  bool Click(const std::string& sel) { return Drive({{"what", "click"}, {"sel", sel}}) == true; }
  // A click as the pointer makes it, taking the focus from the field that had it.
  bool Tap(const std::string& sel) { return Drive({{"what", "tap"}, {"sel", sel}}) == true; }
  bool Focus(const std::string& sel) { return Drive({{"what", "focus"}, {"sel", sel}}) == true; }
  // The element at the point `x`, `y` of the window, or the nearest element around it that `sel` matches; null for
  // none.
  json At(int x, int y, const std::string& sel = "*") { return Drive({{"what", "at"}, {"x", x}, {"y", y}, {"sel", sel}}); }
  // Marks the element, so a later Query tells ("marked") whether a redraw kept it.
  bool Mark(const std::string& sel) { return Drive({{"what", "mark"}, {"sel", sel}}) == true; }
  // Scrolls the element to `top`; answers where it got to.
  json Scroll(const std::string& sel, int top) { return Drive({{"what", "scroll"}, {"sel", sel}, {"value", top}}); }
  // Puts `text` in the field as typing would, with the caret at `caret`.
  bool TypeAt(const std::string& sel, const std::string& text, int caret) {
    return Drive({{"what", "type"}, {"sel", sel}, {"value", text}, {"caret", caret}}) == true;
  }
  // Focuses the field and selects its text from `start` to `end`.
  bool Select(const std::string& sel, int start, int end) {
    return Drive({{"what", "select"}, {"sel", sel}, {"start", start}, {"end", end}}) == true;
  }
  bool Press(const std::string& sel) { return Drive({{"what", "press"}, {"sel", sel}}) == true; }
  bool Type(const std::string& sel, const std::string& text) {
    return Drive({{"what", "type"}, {"sel", sel}, {"value", text}}) == true;
  }
  bool Tick(const std::string& sel, bool on) { return Drive({{"what", "tick"}, {"sel", sel}, {"value", on}}) == true; }
  // Presses the keys in the window as the keyboard does (testapp/keys.h) and waits until the page has had them.
  void Keys(const std::vector<std::string>& keys) {
    json before = Drive({{"what", "keysSeen"}});
    Send({{"op", "keys"}, {"keys", keys}});
    json want = before.get<int>() + static_cast<int>(keys.size());
    EXPECT_EQ(Eventually([&] { return Drive({{"what", "keysSeen"}}); }, want), want) << "the keys did not reach the page";
  }
  // Moves the pointer to `x`, `y` of the window and, when `click`, clicks there, as the mouse does (testapp/keys.h);
  // waits until the page has had it.
  void Pointer(int x, int y, bool click = true) {
    json seen = {{"what", "pointerSeen"}, {"kind", click ? "up" : "move"}};
    json before = Drive(seen);
    Send({{"op", "pointer"}, {"x", x}, {"y", y}, {"click", click}});
    json want = before.get<int>() + 1;
    EXPECT_EQ(Eventually([&] { return Drive(seen); }, want), want) << "the pointer did not reach the page";
  }
  // A click in the middle of the element's box; answers the box.
  json ClickOn(const std::string& sel) {
    json q = Query(sel);
    if (!q.is_object()) {
      ADD_FAILURE() << "no " << sel << " to click";
      return nullptr;
    }
    json box = q["box"];
    Pointer((box[0].get<int>() + box[2].get<int>()) / 2, (box[1].get<int>() + box[3].get<int>()) / 2);
    return box;
  }
  // What the page shows, as the web view draws it, in a PNG file named after `what` (removed at the end unless the
  // test failed); "" when none could be made.
  std::string Snapshot(const std::string& what) {
    std::string file = ::testing::TempDir() + "/frontend-" + what + "-" + std::to_string(::getpid()) + "-" +
                       std::to_string(++lastShot_) + ".png";
    Send({{"op", "snapshot"}, {"file", file}});
    for (auto deadline = Clock::now() + 30s; Clock::now() < deadline;) {
      for (const auto& l : lines_) {
        if (l == "snapshot " + file) {
          shots_.push_back(file);
          return file;
        }
        if (l == "no-snapshot " + file) return "";
      }
      if (out_ < 0) return "";
      Pump(20ms);
    }
    return "";
  }
  // Whether a tooltip window of the program is up.
  bool TooltipShown() {
    size_t from = lines_.size();
    Send({{"op", "tooltip"}});
    for (auto deadline = Clock::now() + 30s; Clock::now() < deadline;) {
      for (size_t i = from; i < lines_.size(); ++i) {
        if (lines_[i].rfind("tooltip ", 0) == 0) return lines_[i] == "tooltip shown";
      }
      if (out_ < 0) return false;
      Pump(20ms);
    }
    ADD_FAILURE() << "the program did not say whether a tooltip is shown";
    return false;
  }
  // A key event made in the page and sent to the element: its handlers see it, the browser does nothing of its own.
  bool Key(const std::string& sel, const std::string& key) {
    return Drive({{"what", "key"}, {"sel", sel}, {"key", key}}) == true;
  }
  std::string Text(const std::string& sel) {
    json q = Query(sel);
    return q.is_object() ? q["text"].get<std::string>() : "<missing " + sel + ">";
  }
  // The focused element: "#" and its id, else its tag and classes; "" for none.
  std::string Focused() { return Drive({{"what", "focusName"}}).get<std::string>(); }
  std::string Sheet() {
    json s = State()["sheet"];
    return s.is_string() ? s.get<std::string>() : "";
  }

  // Polls `probe` until it gives `want` (or the time is up) and answers its last value.
  json Eventually(const std::function<json()>& probe, const json& want, Clock::duration limit = 30s) {
    auto deadline = Clock::now() + limit;
    json got = probe();
    while (got != want && Clock::now() < deadline) {
      std::this_thread::sleep_for(30ms);
      got = probe();
    }
    return got;
  }

  // The arguments of every call of `method` so far, in order.
  std::vector<json> Calls(const std::string& method) {
    Pump(0ms);
    std::vector<json> out;
    for (const auto& l : lines_) {
      if (l.rfind("call ", 0) != 0) continue;
      auto parsed = base::json::Parse(l.substr(5));
      if (!parsed) continue;
      const json& v = *parsed;
      if (!v.is_array() || v.empty() || v[0] != method) continue;
      json args = json::array();
      for (std::size_t i = 1; i < v.size(); ++i) args.push_back(v[i]);
      out.push_back(args);
    }
    return out;
  }
  // Waits for the n-th call of `method` (1 = the first) and answers its arguments; null when it never came.
  json WaitCall(const std::string& method, std::size_t n = 1, Clock::duration limit = 30s) {
    auto deadline = Clock::now() + limit;
    for (;;) {
      auto calls = Calls(method);
      if (calls.size() >= n) return calls[n - 1];
      if (Clock::now() > deadline) return nullptr;
      Pump(50ms);
    }
  }

  pid_t pid() const { return pid_; }

  // Ends the program through end of input; answers its exit status.
  int Finish() {
    if (pid_ <= 0) return status_;
    if (in_ >= 0) ::close(in_);
    in_ = -1;
    auto deadline = Clock::now() + 30s;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) != pid_) {
      if (Clock::now() > deadline) {
        ADD_FAILURE() << "the test program did not end";
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      Pump(20ms);
    }
    pid_ = -1;
    if (out_ >= 0) ::close(out_);
    out_ = -1;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return status_;
  }

 private:
  std::string WaitLine(const std::string& prefix, Clock::duration limit = 60s) {
    auto deadline = Clock::now() + limit;
    for (;;) {
      for (const auto& l : lines_) {
        if (l.rfind(prefix, 0) == 0) return l;
      }
      if (out_ < 0 || Clock::now() > deadline) return "";
      Pump(50ms);
    }
  }

  // Reads what the program has written, waiting at most `wait` for the first bytes.
  void Pump(std::chrono::milliseconds wait) {
    if (out_ < 0) return;
    pollfd p{out_, POLLIN, 0};
    int timeout = static_cast<int>(wait.count());
    while (::poll(&p, 1, timeout) > 0) {
      char buf[8192];
      ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) {
        ::close(out_);
        out_ = -1;
        return;
      }
      buffered_.append(buf, static_cast<std::size_t>(n));
      for (std::size_t nl; (nl = buffered_.find('\n')) != std::string::npos;) {
        lines_.push_back(buffered_.substr(0, nl));
        buffered_.erase(0, nl + 1);
      }
      timeout = 0;
    }
  }

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  int status_ = 0;
  int lastId_ = 0;
  int lastShot_ = 0;
  std::vector<std::string> shots_;
  std::string buffered_;
  std::vector<std::string> lines_;
};

}  // namespace calvimere::frontend::testing
