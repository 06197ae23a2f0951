// The window shell: one GTK window whose screens are the embedded files shown in a WebKit view, one bound object
// whose methods the page calls, named events to the page, question dialogs, and the single-instance lock.
//
//   shell::Options o{.title = "Calvimere VPN", .width = 440, .height = 680, .assets = calvimere_frontend_files()};
//   o.bound = shell::Bindings<App>("App").Method("View", &App::View).Bind(app);
//   o.onStartup = [app](shell::Window w) { app->startup(w); };     // on a thread of its own
//   if (auto done = shell::Run(o); !done) fatal(done.error());      // returns once the window is gone
//
// The page reaches the object as `window.go.main.App.Method(...)` (every call answers a promise: resolved with the
// result, rejected with the error's text as a string) and events through `window.runtime.EventsOn(name, fn)`, which
// answers a function that unsubscribes; `window.runtime.EventsOff(name)` drops every listener of a name;
// `window.runtime.HideTooltip()` takes down the tooltip shown over the view, for a page that has covered what was
// under the pointer (the view shows it until the pointer moves). All exist from the start of the document. Pages
// are served as app://localhost/<path> under a content policy that admits only app:, data: and blob: sources
// (inline scripts and styles allowed, no eval); navigation anywhere else and new windows are refused, and calls are
// taken only while the view shows an app page.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "calvimere/embedded_file.h"
#include "shell/bindings.h"

namespace calvimere::shell {

// The scheme and origin of the embedded files.
inline constexpr std::string_view scheme = "app";
inline constexpr std::string_view origin = "app://localhost";

struct RGBA {
  std::uint8_t r = 255, g = 255, b = 255, a = 255;
};

struct Question {
  std::string title;
  std::string message;
  std::vector<std::string> buttons;  // labels, in order
  std::string defaultButton;         // a label of `buttons`, or empty
  std::string cancelButton;          // answered when the dialog is closed without a button; may be empty
};

// What a second start hands to the running copy.
struct SecondStart {
  std::vector<std::string> args;  // its command-line arguments after the program name
  std::string workingDirectory;
};

namespace detail {
struct State;
}

// The window's context: a handle usable from any thread. Every request is carried out on the main thread; once
// the window is gone they do nothing (Question answers an error). An empty handle does nothing either.
class Window {
 public:
  Window() = default;

  explicit operator bool() const { return state_ != nullptr; }

  // Sends the event `name` with one value to the page; events arrive in the order sent.
  void Emit(std::string_view name, const base::json::Value& value) const;
  // Shows a question dialog and waits for the answer: the pressed button's label. Not from the main thread.
  base::Result<std::string> Ask(const Question& q) const;
  void Minimise() const;
  void Show() const;
  void Unminimise() const;
  // A close request: the before-close hook decides, as for the window's close button.
  void Quit() const;

 private:
  friend struct detail::State;
  explicit Window(std::shared_ptr<detail::State> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::State> state_;
};

// Test seams; production leaves them empty.
struct TestHooks {
  // Called on the main thread once a question dialog is shown, answering which button to press ("" closes the
  // dialog as Escape would; "\n" activates the default button).
  std::function<std::string(const Question&)> answer;
  // Stands in for the making of each thread the window starts (calls, the start-up and before-close hooks): false
  // stands for a system without a thread to spare, and `work` then never runs.
  std::function<bool(std::function<void()> work)> startThread;
};

struct Options {
  std::string title;
  int width = 800, height = 600;     // initial size
  int minWidth = 0, minHeight = 0;   // 0: no minimum
  RGBA background;
  std::string_view icon;             // PNG bytes; empty: no icon
  std::string programName;           // for the desktop (WM_CLASS); empty keeps the program file's name
  std::span<const EmbeddedFile> assets;
  std::string startPage = "index.html";

  std::function<void(Window)> onStartup;       // once the window exists, on a thread of its own
  std::function<bool(Window)> onBeforeClose;   // on a thread of its own; true keeps the window
  std::function<void()> onShutdown;            // once, after the window has gone, on the caller's thread

  std::optional<BoundObject> bound;

  std::string singleInstanceID;                           // empty: no lock
  std::function<void(const SecondStart&)> onSecondStart;  // on a thread of its own

  TestHooks test;
};

// Shows the window and runs until it is gone. A second start (the lock is held by another copy of this user) hands
// over and ends the process with exit status 1 before anything else happens. Errors: no display, a broken icon, a
// lock that cannot be taken.
base::Result<void> Run(Options options);

}  // namespace calvimere::shell
