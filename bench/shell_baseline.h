// The baseline of the window shell's figures: a bare GTK + WebKit window showing the same page with nothing else,
// and the page both programs show. Part of shell_bench only.
#pragma once

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <ctime>
#include <string>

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

// Runs the bare window until its standard input ends.
inline int RunBaseline() {
  if (!gtk_init_check(nullptr, nullptr)) return 1;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Calvimere VPN");
  gtk_window_set_default_size(GTK_WINDOW(window), 440, 680);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-received::bench",
                   G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult*, gpointer) { ReportPainted(); }),
                   nullptr);
  webkit_user_content_manager_register_script_message_handler(content, "bench");
  GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), benchPage, "app://localhost/");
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

}  // namespace calvimere::bench
