/*
 * Takes a snapshot of one window by asking GTK, GDK and the layer-surface helpers in turn; it
 * changes nothing on the window.
 */
#include "platform/linux/shell/window_state.h"

#include "platform/linux/shell/layer_surface.h"
#include "platform/linux/shell/x11_window.h"

namespace murmurly::platform::gtk {

WindowState window_state_of(GtkWindow* window, bool keep_above) {
  WindowState state;
  GtkWidget* widget = GTK_WIDGET(window);
  state.visible = gtk_widget_get_visible(widget) && gtk_widget_get_mapped(widget);
  state.has_focus = gtk_window_is_active(window);
  // Null until the widget is realized, so the uses below check it first.
  GdkWindow* native = gtk_widget_get_window(widget);
  // Once mapped, the state GDK reports replaces the caller's request, so a window that asked to be
  // above may still read false here.
  state.keep_above = native && gtk_widget_get_mapped(widget)
                         ? (gdk_window_get_state(native) & GDK_WINDOW_STATE_ABOVE) != 0
                         : keep_above;
  state.decorated = gtk_window_get_decorated(window);
  state.accepts_focus = gtk_window_get_accept_focus(window);
  state.skips_taskbar = gtk_window_get_skip_taskbar_hint(window);
  state.resizable = gtk_window_get_resizable(window);
  state.maximized = gtk_window_is_maximized(window);
  state.layer_surface = is_layer_surface(window);
  if (auto anchor = layer_anchor(window)) {
    state.layer_edge = anchor->edge == ScreenEdge::top ? "top" : "bottom";
    state.layer_margin = anchor->margin;
  }
  if (native) state.x11_id = x11_window_id(native);
  gtk_window_get_position(window, &state.x, &state.y);
  gtk_window_get_size(window, &state.width, &state.height);
  // An untitled window gives null, from which a std::string must not be built.
  state.title = gtk_window_get_title(window) ? gtk_window_get_title(window) : "";
  return state;
}

}  // namespace murmurly::platform::gtk
