// The shell's inner state, shared by the window, the web view and every Window handle. GTK and WebKit objects are
// touched on the main thread only; what other threads hand over goes through OnMain.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "shell/shell.h"

namespace calvimere::shell::detail {

// A question waiting for its answer on another thread.
struct PendingQuestion {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<base::Result<std::string>> answer;
  void Answer(base::Result<std::string> a) {
    {
      std::lock_guard lock(mu);
      if (answer) return;
      answer.emplace(std::move(a));
    }
    cv.notify_all();
  }
};

struct State : std::enable_shared_from_this<State> {
  explicit State(Options o) : opt(std::move(o)) {}

  Options opt;
  std::shared_ptr<const BoundObject> bound;
  std::unordered_map<std::string, std::string_view> assets;  // path -> bytes

  // Main thread only.
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* webContext = nullptr;
  bool closing = false;    // a before-close hook is deciding
  bool pageReady = false;  // the page has loaded: events may go out

  // Shared; under mu.
  std::mutex mu;
  bool gone = false;  // the window has been destroyed
  std::deque<std::pair<std::string, std::string>> events;  // name, JSON text
  bool flushScheduled = false;
  std::vector<std::shared_ptr<PendingQuestion>> questions;

  std::thread::id mainThread;

  Window Handle() { return Window(shared_from_this()); }
  // Runs `work` on a thread nobody waits for; false (and `work` never runs) when no thread could be made.
  bool StartThread(std::function<void()> work);
  // Runs fn on the main thread, in the order handed over; dropped once the loop has ended.
  void OnMain(std::function<void(State&)> fn);
  bool Gone() {
    std::lock_guard lock(mu);
    return gone;
  }

  // Main thread.
  void RequestClose();
  void DestroyWindow();
  void FlushEvents();
  void ShowQuestion(const Question& q, const std::shared_ptr<PendingQuestion>& p);
};

// Builds the web view inside the window and starts loading the start page (webview.cpp).
base::Result<void> CreateWebView(State& s);
// The script injected at the start of every page: the bound object's functions and the event runtime.
std::string RuntimeScript(const BoundObject* bound);
// The MIME type of an embedded file, by its extension.
std::string_view MimeType(std::string_view path);
// The answer envelope that the runtime script reads: {"result": v} or {"error": "text"}.
std::string Envelope(const base::Result<base::json::Value>& r);

}  // namespace calvimere::shell::detail
