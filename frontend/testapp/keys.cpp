/*
 * Feeds synthetic keyboard and pointer input into the program's main window and inspects what it
 * shows, for the test program's window commands. Each public function hands its work to the
 * default GLib main context with g_main_context_invoke. It passes along a heap object that the
 * callback takes ownership of and frees, so the work runs where GTK runs. Results come back
 * through a callback, not a return value. press and pointerEvent build GDK events marked
 * send_event and deliver them directly with gtk_main_do_event.
 */
#include "frontend/testapp/keys.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <vector>

namespace calvimere::frontend::testapp {
namespace {

// Picks the first realized top-level window that is not transient for another, which skips dialogs
// and popup windows such as tooltips. Returns null until the main window is realized.
GtkWidget* programWindow() {
  GtkWidget* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l != nullptr && found == nullptr; l = l->next) {
    GtkWindow* w = GTK_WINDOW(l->data);
    if (gtk_window_get_window_type(w) == GTK_WINDOW_TOPLEVEL && gtk_widget_get_realized(GTK_WIDGET(w)) &&
        gtk_window_get_transient_for(w) == nullptr) {
      found = GTK_WIDGET(w);
    }
  }
  g_list_free(all);
  return found;
}

// One event of `type` aimed at the window, from the seat's keyboard.
GdkEvent* newEvent(GdkEventType type, GdkWindow* window) {
  GdkEvent* e = gdk_event_new(type);
  GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(window));
  gdk_event_set_device(e, gdk_seat_get_keyboard(seat));
  if (type == GDK_FOCUS_CHANGE) {
    // The event holds its own reference to the window, which gdk_event_free drops.
    e->focus_change.window = GDK_WINDOW(g_object_ref(window));
    e->focus_change.send_event = TRUE;
    e->focus_change.in = TRUE;
  } else {
    e->key.window = GDK_WINDOW(g_object_ref(window));
    e->key.send_event = TRUE;
    e->key.time = GDK_CURRENT_TIME;
  }
  return e;
}

// Names are GDK key names, optionally prefixed "shift+". For example, "shift+Tab" gives the Shift
// state and the ISO_Left_Tab keyval. Keycode and group come from the first keymap entry for the
// keyval, so handlers looking at the physical key see a real one. With no entry they stay zero.
void press(GtkWidget* toplevel, const std::string& name) {
  GdkWindow* window = gtk_widget_get_window(toplevel);
  guint state = 0;
  std::string key = name;
  if (key.rfind("shift+", 0) == 0) {
    state = GDK_SHIFT_MASK;
    key = key.substr(6);
  }
  guint keyval = gdk_keyval_from_name(key.c_str());
  // Shift with Tab reaches programs as its own key, as the X keyboard maps it.
  if (keyval == GDK_KEY_Tab && state == GDK_SHIFT_MASK) keyval = GDK_KEY_ISO_Left_Tab;
  GdkKeymapKey* entries = nullptr;
  gint count = 0;
  gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(gdk_window_get_display(window)), keyval, &entries,
                                    &count);
  // A press and then a release, both carrying the same modifier state.
  for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
    GdkEvent* e = newEvent(type, window);
    e->key.state = state;
    e->key.keyval = keyval;
    if (count > 0) {
      e->key.hardware_keycode = static_cast<guint16>(entries[0].keycode);
      e->key.group = static_cast<guint8>(entries[0].group);
    }
    gtk_main_do_event(e);
    gdk_event_free(e);
  }
  g_free(entries);
}

// A pointer event of `type` at `x`, `y` of the web view's own window.
GdkEvent* pointerEvent(GdkEventType type, GtkWidget* view, int x, int y) {
  GdkWindow* window = gtk_widget_get_window(view);
  GdkEvent* e = gdk_event_new(type);
  gdk_event_set_device(e, gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_window_get_display(window))));
  int rootX = 0, rootY = 0;
  gdk_window_get_root_coords(window, x, y, &rootX, &rootY);
  const auto time = static_cast<guint32>(g_get_monotonic_time() / 1000);
  if (type == GDK_MOTION_NOTIFY) {
    e->motion.window = GDK_WINDOW(g_object_ref(window));
    e->motion.send_event = TRUE;
    e->motion.time = time;
    e->motion.x = x;
    e->motion.y = y;
    e->motion.x_root = rootX;
    e->motion.y_root = rootY;
  } else {
    e->button.window = GDK_WINDOW(g_object_ref(window));
    e->button.send_event = TRUE;
    e->button.time = time;
    e->button.x = x;
    e->button.y = y;
    e->button.x_root = rootX;
    e->button.y_root = rootY;
    e->button.button = 1;
    e->button.state = type == GDK_BUTTON_RELEASE ? GDK_BUTTON1_MASK : 0;
  }
  return e;
}

}  // namespace

// Sends a move, and with click a press and release at the same point, so 1 or 3 events. The view
// is the window's single child. Nothing is sent until the view has its own GdkWindow.
void PointerAt(int x, int y, bool click) {
  struct At {
    int x, y;
    bool click;
  };
  g_main_context_invoke(
      nullptr,
      [](gpointer data) -> gboolean {
        std::unique_ptr<At> at(static_cast<At*>(data));
        GtkWidget* toplevel = programWindow();
        GtkWidget* view = toplevel ? gtk_bin_get_child(GTK_BIN(toplevel)) : nullptr;
        if (view == nullptr || gtk_widget_get_window(view) == nullptr) return G_SOURCE_REMOVE;
        std::vector<GdkEventType> types = {GDK_MOTION_NOTIFY};
        if (at->click) types.insert(types.end(), {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE});
        for (GdkEventType type : types) {
          GdkEvent* e = pointerEvent(type, view, at->x, at->y);
          gtk_main_do_event(e);
          gdk_event_free(e);
        }
        return G_SOURCE_REMOVE;
      },
      new At{x, y, click});
}

// Captures the visible part of the web view asynchronously. The Job passes from the invoke
// callback to the snapshot callback, and done runs exactly once. It gets false when there is no
// web view, when the capture fails, or when the PNG cannot be written.
void Snapshot(std::string file, std::function<void(bool)> done) {
  struct Job {
    std::string file;
    std::function<void(bool)> done;
  };
  g_main_context_invoke(
      nullptr,
      [](gpointer data) -> gboolean {
        auto* job = static_cast<Job*>(data);
        GtkWidget* toplevel = programWindow();
        GtkWidget* view = toplevel ? gtk_bin_get_child(GTK_BIN(toplevel)) : nullptr;
        if (view == nullptr || !WEBKIT_IS_WEB_VIEW(view)) {
          job->done(false);
          delete job;
          return G_SOURCE_REMOVE;
        }
        webkit_web_view_get_snapshot(
            WEBKIT_WEB_VIEW(view), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer owner) {
              std::unique_ptr<Job> owned(static_cast<Job*>(owner));
              // The error is not requested; a failed capture shows only as a null surface.
              cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
              bool written = surface != nullptr && cairo_surface_write_to_png(surface, owned->file.c_str()) == CAIRO_STATUS_SUCCESS;
              if (surface != nullptr) cairo_surface_destroy(surface);
              owned->done(written);
            },
            job);
        return G_SOURCE_REMOVE;
      },
      new Job{std::move(file), std::move(done)});
}

// Reports whether any top-level window hinted as a tooltip is currently mapped; done runs exactly
// once.
void TooltipShown(std::function<void(bool)> done) {
  g_main_context_invoke(
      nullptr,
      [](gpointer data) -> gboolean {
        std::unique_ptr<std::function<void(bool)>> owned(static_cast<std::function<void(bool)>*>(data));
        bool shown = false;
        GList* all = gtk_window_list_toplevels();
        for (GList* l = all; l != nullptr; l = l->next) {
          GtkWindow* w = GTK_WINDOW(l->data);
          shown = shown || (gtk_window_get_type_hint(w) == GDK_WINDOW_TYPE_HINT_TOOLTIP && gtk_widget_get_mapped(GTK_WIDGET(w)));
        }
        g_list_free(all);
        (*owned)(shown);
        return G_SOURCE_REMOVE;
      },
      new std::function<void(bool)>(std::move(done)));
}

// Presses the keys in order inside one main-loop callback, after a synthetic focus-in on the main
// window. Nothing happens if that window does not exist yet.
void PressKeys(std::vector<std::string> keys) {
  // The vector lives on the heap so it outlives this call. release passes ownership to the
  // callback, which frees it.
  auto owned = std::make_unique<std::vector<std::string>>(std::move(keys));
  g_main_context_invoke(
      nullptr,
      [](gpointer data) -> gboolean {
        std::unique_ptr<std::vector<std::string>> pressed(static_cast<std::vector<std::string>*>(data));
        GtkWidget* toplevel = programWindow();
        if (toplevel == nullptr) return G_SOURCE_REMOVE;
        // The window counts as the one the desktop gave the keyboard to, whatever window of the shared display
        // holds the X focus.
        GdkEvent* focus = newEvent(GDK_FOCUS_CHANGE, gtk_widget_get_window(toplevel));
        gtk_widget_send_focus_change(toplevel, focus);
        gdk_event_free(focus);
        for (const auto& k : *pressed) press(toplevel, k);
        return G_SOURCE_REMOVE;
      },
      owned.release());
}

}  // namespace calvimere::frontend::testapp
