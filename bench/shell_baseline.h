// The baselines of the window figures: a bare GTK + WebKit window showing the same page with nothing else, and the
// page that shell_bench's two programs show (app_bench shows the desktop program's own screens).
#pragma once

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <ctime>
#include <map>
#include <string>
#include <string_view>

namespace calvimere::bench {

// Tells its program once the first frames after load have been painted.
inline constexpr const char* benchPage = R"html(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Calvimere VPN</title>
<style>
html, body { margin: 0; background: #f6f7f9; color: #15191f; font: 14px/1.45 system-ui, sans-serif; }
.button { width: 184px; height: 184px; border-radius: 50%; margin: 80px auto 24px; background: #1f6feb;
          box-shadow: 0 0 24px #1f6feb; color: #fff; display: flex; align-items: center; justify-content: center;
          font-size: 16px; font-weight: 600; }
.card { margin: 16px 24px; padding: 16px; background: #fff; border-radius: 14px; border: 1px solid #e1e5eb; }
</style></head>
<body>
<div class="button">Connect</div>
<p style="text-align:center;font-size:21px">Not connected</p>
<div class="card"><b>Server</b><br>Automatic<br><small>Picks the fastest working server for you</small></div>
<div class="card">VPN for all foreign sites</div>
<script>
  const done = () => {
    if (window.go) window.go.main.App.Painted();
    else window.webkit.messageHandlers.bench.postMessage('painted');
  };
  window.addEventListener('load', () => requestAnimationFrame(() => requestAnimationFrame(done)));
</script>
</body></html>
)html";

// The monotonic clock's reading in nanoseconds: the same clock in every process of the machine.
inline long long MonotonicNanos() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

inline void ReportPainted() {
  std::printf("painted %lld\n", MonotonicNanos());
  std::fflush(stdout);
}

// Runs a bare window until its standard input ends; `load` puts the page into the view.
template <class Load>
int runBareWindow(Load&& load) {
  if (!gtk_init_check(nullptr, nullptr)) return 1;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Calvimere VPN");
  gtk_window_set_default_size(GTK_WINDOW(window), 440, 680);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  load(content, WEBKIT_WEB_VIEW(view));
  gtk_widget_show_all(window);
  g_unix_fd_add(0, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                +[](gint fd, GIOCondition, gpointer w) -> gboolean {
                  char buf[64];
                  if (read(fd, buf, sizeof buf) > 0) return G_SOURCE_CONTINUE;
                  gtk_widget_destroy(GTK_WIDGET(w));
                  return G_SOURCE_REMOVE;
                },
                window);
  gtk_main();
  return 0;
}

// The bare window showing benchPage, which reports its paint through a script message.
inline int RunBaseline() {
  return runBareWindow([](WebKitUserContentManager* content, WebKitWebView* view) {
    g_signal_connect(content, "script-message-received::bench",
                     G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult*, gpointer) { ReportPainted(); }),
                     nullptr);
    webkit_user_content_manager_register_script_message_handler(content, "bench");
    webkit_web_view_load_html(view, benchPage, "app://localhost/");
  });
}

// The bare window showing `files` (path to bytes, which outlive the window) under app://localhost/, opening
// `startPage`, with `script` run at the start of each document.
inline int RunPageBaseline(const std::map<std::string, std::string_view>& files, const std::string& startPage,
                           const std::string& script) {
  return runBareWindow([&](WebKitUserContentManager* content, WebKitWebView* view) {
    WebKitUserScript* s = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, s);
    webkit_user_script_unref(s);
    webkit_web_context_register_uri_scheme(
        webkit_web_view_get_context(view), "app",
        +[](WebKitURISchemeRequest* request, gpointer data) {
          const auto& all = *static_cast<const std::map<std::string, std::string_view>*>(data);
          std::string path = webkit_uri_scheme_request_get_path(request);
          while (!path.empty() && path.front() == '/') path.erase(0, 1);
          auto it = all.find(path);
          if (it == all.end()) {
            GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such file: %s", path.c_str());
            webkit_uri_scheme_request_finish_error(request, err);
            g_error_free(err);
            return;
          }
          static const std::map<std::string, const char*> types = {{"html", "text/html"},
                                                                   {"js", "text/javascript"},
                                                                   {"css", "text/css"},
                                                                   {"png", "image/png"},
                                                                   {"svg", "image/svg+xml"}};
          const auto type = types.find(path.substr(path.rfind('.') + 1));
          const char* mime = type != types.end() ? type->second : "application/octet-stream";
          GInputStream* stream = g_memory_input_stream_new_from_data(it->second.data(),
                                                                     static_cast<gssize>(it->second.size()), nullptr);
          webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(it->second.size()), mime);
          g_object_unref(stream);
        },
        const_cast<std::map<std::string, std::string_view>*>(&files), nullptr);
    webkit_web_view_load_uri(view, ("app://localhost/" + startPage).c_str());
  });
}

}  // namespace calvimere::bench
