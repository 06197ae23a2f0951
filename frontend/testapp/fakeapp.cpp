/*
 * Answers every bound method of the page from a script the test feeds in through Command, and
 * prints one line per call so the test can read what the page asked for. Each bound method goes
 * through take, which logs the call and pops the next queued Answer for that method under mu_.
 * Unscripted View and LogOut calls fall back to the stored view. Command fills queued_, view_ and
 * released_ under mu_ and wakes changed_, so a call waiting in take for a view or a release can
 * resume. Quit blocks until SetWindow has stored a window.
 */
#include "frontend/testapp/fakeapp.h"

#include <unistd.h>

#include <chrono>

#include "frontend/testapp/keys.h"

namespace calvimere::frontend::testapp {

// The static mutex orders lines written by page calls and by Command. Each line and its newline go
// out in a single write so two lines do not mix, and the result of write is discarded.
void Print(const std::string& line) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::string out = line + "\n";
  (void)!::write(1, out.data(), out.size());
}

// The log line is the method name followed by each argument. For example, take("Select",
// ["own:Tokyo"]) prints call ["Select","own:Tokyo"]. Logging happens before mu_ is taken, so a
// call shows up even while another call is held.
Answer FakeApp::take(const std::string& method, json args) {
  json line = json::array();
  line.push_back(method);
  for (auto& a : args) line.push_back(std::move(a));
  Print("call " + base::json::Write(line));
  std::unique_lock lock(mu_);
  Answer a;
  // queued_[method] inserts an empty deque for a method never scripted. Queued answers are used
  // first in, first out, one per call.
  if (auto& q = queued_[method]; !q.empty()) {
    a = std::move(q.front());
    q.pop_front();
  } else if (method == "View" || method == "LogOut") {
    // The page asks for the view as soon as it loads; the test sets one first.
    changed_.wait_for(lock, std::chrono::seconds(30), [&] { return view_.has_value(); });
    // After 30 seconds with no view the call answers null rather than waiting forever. Any other
    // unscripted method gets a default Answer: a null value, no error and no hold.
    a.value = view_.value_or(json(nullptr));
  }
  // A held answer blocks the caller until a release for this method raises its count. The wait
  // gives up mu_ meanwhile. Each release lets exactly one held call through, and a release sent
  // before the call is kept for it.
  if (a.hold) {
    changed_.wait(lock, [&] { return released_[method] > 0; });
    --released_[method];
  }
  return a;
}

// For methods without a result value a scripted value is ignored; only a scripted error counts.
base::Result<void> FakeApp::none(const std::string& method, json args) {
  Answer a = take(method, std::move(args));
  if (a.error) return base::Error::New(*a.error);
  return base::Ok();
}

// An error string becomes a failed Result. For json the value passes unchanged; for string, a
// non-string value such as null becomes "".
template <class T>
static base::Result<T> valueOf(Answer a) {
  if (a.error) return base::Error::New(*a.error);
  if constexpr (std::is_same_v<T, json>) {
    return std::move(a.value);
  } else {
    return a.value.is_string() ? a.value.get<std::string>() : std::string();
  }
}

base::Result<json> FakeApp::View() { return valueOf<json>(take("View", json::array())); }
base::Result<json> FakeApp::SignUp(std::string email, std::string password) {
  return valueOf<json>(take("SignUp", json::array({email, password})));
}
base::Result<json> FakeApp::LogIn(std::string email, std::string password, bool replaceOldest) {
  return valueOf<json>(take("LogIn", json::array({email, password, replaceOldest})));
}
base::Result<std::string> FakeApp::CheckApproval() { return valueOf<std::string>(take("CheckApproval", json::array())); }
base::Result<json> FakeApp::LogOut() { return valueOf<json>(take("LogOut", json::array())); }
base::Result<void> FakeApp::Connect() { return none("Connect", json::array()); }
// Methods that return void drop a scripted error, but the call is still logged and can still be
// held.
void FakeApp::Disconnect() { (void)none("Disconnect", json::array()); }
void FakeApp::Select(std::string id) { (void)none("Select", json::array({id})); }
void FakeApp::SetAllForeign(bool on) { (void)none("SetAllForeign", json::array({on})); }
base::Result<void> FakeApp::RefreshServers() { return none("RefreshServers", json::array()); }
base::Result<json> FakeApp::Apps() { return valueOf<json>(take("Apps", json::array())); }
void FakeApp::SetApp(std::string name, std::string choice) { (void)none("SetApp", json::array({name, choice})); }
base::Result<void> FakeApp::SetAutoConnect(bool on) { return none("SetAutoConnect", json::array({on})); }
base::Result<json> FakeApp::Usage() { return valueOf<json>(take("Usage", json::array())); }
base::Result<json> FakeApp::Pings() { return valueOf<json>(take("Pings", json::array())); }
base::Result<void> FakeApp::SendSupport(std::string message, bool attach) {
  return none("SendSupport", json::array({message, attach}));
}
base::Result<json> FakeApp::Inbox() { return valueOf<json>(take("Inbox", json::array())); }
void FakeApp::MarkAllRead() { (void)none("MarkAllRead", json::array()); }
void FakeApp::Open(std::string target) { (void)none("Open", json::array({target})); }
void FakeApp::ShopEmail(std::string email) { (void)none("ShopEmail", json::array({email})); }
base::Result<void> FakeApp::StartUpdate() { return none("StartUpdate", json::array()); }

// The harness finds the answer to its drive command by the "report ID " prefix.
void FakeApp::TestReport(std::string id, json value) { Print("report " + id + " " + base::json::Write(value)); }

// State-changing ops run under mu_. Window ops run after the lock is dropped, on a copy of window_
// taken inside it. An op outside the known list answers false before anything is notified.
bool FakeApp::Command(const json& c) try {
  std::string op = c.value("op", "");
  shell::Window w;
  {
    std::lock_guard lock(mu_);
    w = window_;
    if (op == "view") {
      view_ = c.at("value");
    } else if (op == "answer") {
      Answer a;
      a.value = c.value("value", json(nullptr));
      if (c.contains("error")) a.error = c.at("error").get<std::string>();
      a.hold = c.value("hold", false);
      // Answers queue per method in arrival order, so two answer commands for Connect serve the
      // first two Connect calls.
      queued_[c.at("method").get<std::string>()].push_back(std::move(a));
    } else if (op == "release") {
      ++released_[c.at("method").get<std::string>()];
    } else if (op != "emit" && op != "drive" && op != "keys" && op != "pointer" &&
               op != "snapshot" && op != "tooltip") {
      return false;
    }
  }
  // Notified for every accepted op; each waiter rechecks its own condition.
  changed_.notify_all();
  if (op == "emit") w.Emit(c.at("name").get<std::string>(), c.at("value"));
  // The whole command, its id included, goes to the page, which answers through TestReport.
  if (op == "drive") w.Emit("test-drive", c);
  if (op == "keys") PressKeys(c.at("keys").get<std::vector<std::string>>());
  if (op == "snapshot") {
    std::string file = c.at("file").get<std::string>();
    // The callback prints "snapshot FILE" or "no-snapshot FILE", the lines Screens::Snapshot waits
    // for.
    Snapshot(file, [file](bool written) { Print((written ? "snapshot " : "no-snapshot ") + file); });
  }
  if (op == "tooltip") TooltipShown([](bool shown) { Print(shown ? "tooltip shown" : "tooltip none"); });
  if (op == "pointer") PointerAt(c.at("x").get<int>(), c.at("y").get<int>(), c.value("click", true));
  return true;
} catch (const std::exception&) {
  return false;  // a key missing or of the wrong kind
}

void FakeApp::Quit() {
  shell::Window w;
  {
    std::unique_lock lock(mu_);
    // Blocks until SetWindow has stored a window that tests true, then quits it outside the lock.
    changed_.wait(lock, [&] { return static_cast<bool>(window_); });
    w = window_;
  }
  w.Quit();
}

void FakeApp::SetWindow(shell::Window w) {
  {
    std::lock_guard lock(mu_);
    window_ = std::move(w);
  }
  // Wakes a Quit that is waiting for the window.
  changed_.notify_all();
}

// Binds each method under its own name on the App object, with TestReport alongside the program's
// methods.
shell::Bindings<FakeApp> FakeBindings() {
  shell::Bindings<FakeApp> b("App");
  b.Method("View", &FakeApp::View)
      .Method("SignUp", &FakeApp::SignUp)
      .Method("LogIn", &FakeApp::LogIn)
      .Method("CheckApproval", &FakeApp::CheckApproval)
      .Method("LogOut", &FakeApp::LogOut)
      .Method("Connect", &FakeApp::Connect)
      .Method("Disconnect", &FakeApp::Disconnect)
      .Method("Select", &FakeApp::Select)
      .Method("SetAllForeign", &FakeApp::SetAllForeign)
      .Method("RefreshServers", &FakeApp::RefreshServers)
      .Method("Apps", &FakeApp::Apps)
      .Method("SetApp", &FakeApp::SetApp)
      .Method("SetAutoConnect", &FakeApp::SetAutoConnect)
      .Method("Usage", &FakeApp::Usage)
      .Method("Pings", &FakeApp::Pings)
      .Method("SendSupport", &FakeApp::SendSupport)
      .Method("Inbox", &FakeApp::Inbox)
      .Method("MarkAllRead", &FakeApp::MarkAllRead)
      .Method("Open", &FakeApp::Open)
      .Method("ShopEmail", &FakeApp::ShopEmail)
      .Method("StartUpdate", &FakeApp::StartUpdate)
      .Method("TestReport", &FakeApp::TestReport);
  return b;
}

}  // namespace calvimere::frontend::testapp
