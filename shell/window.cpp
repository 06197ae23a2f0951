// The window: its life from Run to the shutdown hook, the close flow through the before-close hook, question
// dialogs and the window requests of Window.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "base/tasks.h"
#include "shell/instance.h"
#include "shell/state.h"

namespace calvimere::shell {

namespace detail {

namespace {

struct MainTask {
  std::shared_ptr<State> state;
  std::function<void(State&)> fn;
};

gboolean runMainTask(gpointer data) {
  auto* t = static_cast<MainTask*>(data);
  t->fn(*t->state);
  return G_SOURCE_REMOVE;
}

void dropMainTask(gpointer data) { delete static_cast<MainTask*>(data); }

gboolean onDelete(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<State*>(data)->RequestClose();
  return TRUE;  // the hook decides; the window goes through DestroyWindow
}

void onDestroy(GtkWidget*, gpointer) { gtk_main_quit(); }

// GTK reads '_' in button labels as a mnemonic mark.
std::string buttonText(const std::string& label) {
  std::string out;
  for (char c : label) {
    out += c;
    if (c == '_') out += '_';
  }
  return out;
}

struct DialogState {
  Question q;
  std::shared_ptr<PendingQuestion> pending;
};

void onResponse(GtkDialog* dialog, gint id, gpointer data) {
  auto* d = static_cast<DialogState*>(data);
  if (id >= 0 && static_cast<std::size_t>(id) < d->q.buttons.size()) {
    d->pending->Answer(d->q.buttons[static_cast<std::size_t>(id)]);
  } else {
    d->pending->Answer(d->q.cancelButton);  // closed without a button (Escape, the window's close)
  }
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

void onDialogDestroy(GtkWidget*, gpointer data) {
  static_cast<DialogState*>(data)->pending->Answer(base::Error::New("the window is gone"));
}

base::Result<GdkPixbuf*> loadIcon(std::string_view png) {
  GError* err = nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", &err);
  if (loader == nullptr) {
    std::string text = std::string("window icon: ") + err->message;
    g_error_free(err);
    return base::Error::New(text);
  }
  bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), &err) &&
            gdk_pixbuf_loader_close(loader, &err);
  if (!ok) {
    std::string text = std::string("window icon: ") + (err != nullptr ? err->message : "not a PNG image");
    if (err != nullptr) g_error_free(err);
    gdk_pixbuf_loader_close(loader, nullptr);
    g_object_unref(loader);
    return base::Error::New(text);
  }
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
  g_object_ref(pixbuf);
  g_object_unref(loader);
  return pixbuf;
}

base::Result<void> buildWindow(State& s) {
  s.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* w = GTK_WINDOW(s.window);
  gtk_window_set_title(w, s.opt.title.c_str());
  gtk_window_set_default_size(w, s.opt.width, s.opt.height);
  if (s.opt.minWidth > 0 || s.opt.minHeight > 0) {
    GdkGeometry hints{};
    hints.min_width = s.opt.minWidth;
    hints.min_height = s.opt.minHeight;
    gtk_window_set_geometry_hints(w, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  if (!s.opt.icon.empty()) {
    auto icon = loadIcon(s.opt.icon);
    if (!icon) return icon.error();
    // GDK leaves icons of 512 pixels or more out of the window's icon property, so taskbars would show none of a
    // large one: hand over copies at the sizes desktops ask for, none larger than the picture itself.
    // Each copy is made from the one before it: scaling the whole picture to every size again costs the window's
    // first paint several times more.
    const int width = gdk_pixbuf_get_width(*icon), height = gdk_pixbuf_get_height(*icon);
    GList* list = nullptr;
    GdkPixbuf* from = GDK_PIXBUF(g_object_ref(*icon));
    for (const int size : {256, 128, 64, 48, 32, 16}) {
      if (size > width) continue;
      GdkPixbuf* copy = size == width ? GDK_PIXBUF(g_object_ref(*icon))
                                      : gdk_pixbuf_scale_simple(from, size, std::max(1, height * size / width),
                                                                GDK_INTERP_BILINEAR);
      if (copy == nullptr) continue;
      list = g_list_append(list, copy);
      g_object_unref(from);
      from = GDK_PIXBUF(g_object_ref(copy));
    }
    g_object_unref(from);
    if (list == nullptr) list = g_list_append(list, g_object_ref(*icon));
    gtk_window_set_icon_list(w, list);
    g_list_free_full(list, g_object_unref);
    g_object_unref(*icon);
  }
  // The window's own colour shows before the page has painted, so no white flash.
  char css[128];
  std::snprintf(css, sizeof css, "window { background-color: rgba(%d,%d,%d,%.4f); }", s.opt.background.r,
                s.opt.background.g, s.opt.background.b, s.opt.background.a / 255.0);
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, css, -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(s.window), GTK_STYLE_PROVIDER(provider),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(provider);
  g_signal_connect(s.window, "delete-event", G_CALLBACK(onDelete), &s);
  g_signal_connect(s.window, "destroy", G_CALLBACK(onDestroy), &s);
  return CreateWebView(s);
}

std::string displayError() {
  const char* x = std::getenv("DISPLAY");
  const char* wl = std::getenv("WAYLAND_DISPLAY");
  if ((x == nullptr || *x == '\0') && (wl == nullptr || *wl == '\0')) {
    return "cannot open the window: no display (neither DISPLAY nor WAYLAND_DISPLAY is set)";
  }
  return std::string("cannot open the window: cannot open display ") + (x != nullptr && *x ? x : wl);
}

}  // namespace

void State::OnMain(std::function<void(State&)> fn) {
  g_idle_add_full(G_PRIORITY_DEFAULT, runMainTask, new MainTask{shared_from_this(), std::move(fn)}, dropMainTask);
}

void State::RequestClose() {
  if (Gone() || closing) return;
  if (!opt.onBeforeClose) {
    DestroyWindow();
    return;
  }
  closing = true;
  // The hook may take long (the tunnel stops): it must not hold up the main loop. Without a thread for it the window
  // stays, as when the hook keeps it: closing unasked could leave the tunnel up.
  closing = StartThread([self = shared_from_this()] {
    bool keep = self->opt.onBeforeClose(self->Handle());
    self->OnMain([keep](State& s) {
      s.closing = false;
      if (!keep) s.DestroyWindow();
    });
  });
}

bool State::StartThread(std::function<void()> work) {
  if (opt.test.startThread) return opt.test.startThread(std::move(work));
  return base::StartDetached(std::move(work));
}

void State::DestroyWindow() {
  std::vector<std::shared_ptr<PendingQuestion>> open;
  {
    std::lock_guard lock(mu);
    if (gone) return;
    gone = true;
    open.swap(questions);
    events.clear();
  }
  for (auto& p : open) p->Answer(base::Error::New("the window is gone"));
  GtkWidget* w = std::exchange(window, nullptr);
  view = nullptr;
  gtk_widget_destroy(w);  // its dialogs go with it; "destroy" ends the loop
}

void State::ShowQuestion(const Question& q, const std::shared_ptr<PendingQuestion>& p) {
  if (window == nullptr) {
    p->Answer(base::Error::New("the window is gone"));
    return;
  }
  GtkWidget* dialog = gtk_message_dialog_new(GTK_WINDOW(window), static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                             GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", q.message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), q.title.c_str());
  for (std::size_t i = 0; i < q.buttons.size(); ++i) {
    gtk_dialog_add_button(GTK_DIALOG(dialog), buttonText(q.buttons[i]).c_str(), static_cast<gint>(i));
    if (q.buttons[i] == q.defaultButton) gtk_dialog_set_default_response(GTK_DIALOG(dialog), static_cast<gint>(i));
  }
  auto* d = new DialogState{q, p};
  // A dialog destroyed with its window has no answer; the response handler's closure owns d and goes last.
  g_signal_connect(dialog, "destroy", G_CALLBACK(onDialogDestroy), d);
  g_signal_connect_data(dialog, "response", G_CALLBACK(onResponse), d,
                        [](gpointer data, GClosure*) { delete static_cast<DialogState*>(data); }, GConnectFlags{});
  gtk_widget_show_all(dialog);
  if (opt.test.answer) {
    std::string press = opt.test.answer(q);
    OnMain([dialog = GTK_WIDGET(g_object_ref(dialog)), press, buttons = q.buttons](State&) {
      if (gtk_widget_get_visible(dialog)) {
        if (press == "\n") {
          gtk_window_activate_default(GTK_WINDOW(dialog));
        } else {
          gint id = GTK_RESPONSE_DELETE_EVENT;
          for (std::size_t i = 0; i < buttons.size(); ++i) {
            if (buttons[i] == press) id = static_cast<gint>(i);
          }
          gtk_dialog_response(GTK_DIALOG(dialog), id);
        }
      }
      g_object_unref(dialog);
    });
  }
}

}  // namespace detail

using detail::State;

base::Result<std::string> Window::Ask(const Question& q) const {
  if (!state_) return base::Error::New("no window");
  if (std::this_thread::get_id() == state_->mainThread) {
    return base::Error::New("a question cannot wait on the window's own thread");
  }
  auto p = std::make_shared<detail::PendingQuestion>();
  {
    std::lock_guard lock(state_->mu);
    if (state_->gone) return base::Error::New("the window is gone");
    state_->questions.push_back(p);
  }
  state_->OnMain([q, p](State& s) { s.ShowQuestion(q, p); });
  std::unique_lock lock(p->mu);
  p->cv.wait(lock, [&] { return p->answer.has_value(); });
  base::Result<std::string> answer = *p->answer;
  lock.unlock();
  std::lock_guard slock(state_->mu);
  std::erase(state_->questions, p);
  return answer;
}

void Window::Minimise() const {
  if (state_) state_->OnMain([](State& s) {
      if (s.window != nullptr) gtk_window_iconify(GTK_WINDOW(s.window));
    });
}

void Window::Show() const {
  if (state_) state_->OnMain([](State& s) {
      if (s.window == nullptr) return;
      gtk_widget_show(s.window);
      gtk_window_present(GTK_WINDOW(s.window));
    });
}

void Window::Unminimise() const {
  if (state_) state_->OnMain([](State& s) {
      if (s.window != nullptr) gtk_window_deiconify(GTK_WINDOW(s.window));
    });
}

void Window::Quit() const {
  if (state_) state_->OnMain([](State& s) { s.RequestClose(); });
}

base::Result<void> Run(Options options) {
  std::unique_ptr<InstanceLock> lock;
  if (!options.singleInstanceID.empty()) {
    auto got = AcquireInstanceLock(options.singleInstanceID, CurrentStart(), options.onSecondStart);
    if (!got) return got.error();
    if (got->handedOver) {
      // The running copy has our arguments; nothing of ours has started, so end at once.
      std::fflush(nullptr);
      ::_exit(1);
    }
    lock = std::move(got->lock);
  }
  if (!options.programName.empty()) g_set_prgname(options.programName.c_str());
  // The common cure for blank windows on some graphics drivers; the user's own choice wins.
  ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
  if (!gtk_init_check(nullptr, nullptr)) return base::Error::New(detail::displayError());
  // Both halves of WM_CLASS, so the desktop entry's name matches the window (GTK would capitalise the class).
  if (!options.programName.empty()) gdk_set_program_class(options.programName.c_str());

  auto state = std::make_shared<State>(std::move(options));
  state->mainThread = std::this_thread::get_id();
  if (state->opt.bound) state->bound = std::make_shared<const BoundObject>(std::move(*state->opt.bound));
  state->opt.bound.reset();
  if (auto built = detail::buildWindow(*state); !built) {
    state->DestroyWindow();
    if (state->webContext != nullptr) g_object_unref(state->webContext);
    return built.error();
  }
  gtk_widget_show_all(state->window);
  if (state->opt.onStartup && !state->StartThread([hook = state->opt.onStartup, w = state->Handle()] { hook(w); })) {
    // Without its start-up the program could never use the window.
    state->DestroyWindow();
    g_object_unref(std::exchange(state->webContext, nullptr));
    return base::Error::New("cannot start the window: the system has no thread to spare");
  }
  gtk_main();

  std::vector<std::shared_ptr<detail::PendingQuestion>> open;
  {
    std::lock_guard l(state->mu);
    state->gone = true;
    open.swap(state->questions);
  }
  for (auto& p : open) p->Answer(base::Error::New("the window is gone"));
  g_object_unref(std::exchange(state->webContext, nullptr));
  // Let what is queued for the loop (late replies, WebKit's goodbyes to its helper processes) run out, briefly.
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  while (gtk_events_pending() && std::chrono::steady_clock::now() < until) gtk_main_iteration_do(FALSE);
  if (state->opt.onShutdown) state->opt.onShutdown();
  return base::Ok();
}

}  // namespace calvimere::shell
