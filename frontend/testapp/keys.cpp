#include "frontend/testapp/keys.h"

#include <gtk/gtk.h>

#include <memory>

namespace calvimere::frontend::testapp {
namespace {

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

}  // namespace

void PressKeys(std::vector<std::string> keys) {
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
