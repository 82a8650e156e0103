/*
 * Sets up a window as a layer surface through gtk-layer-shell, switches it between the top and
 * bottom edges, and reads the anchoring back from the library, so no copy is kept here.
 */
#include "platform/linux/shell/layer_surface.h"

#include <gtk-layer-shell.h>

#include "platform/linux/shell/overlay_placement.h"

namespace murmurly::platform::gtk {

bool make_overlay_surface(GtkWindow* window) {
  if (!gtk_layer_is_supported()) return false;
  gtk_layer_init_for_window(window);
  gtk_layer_set_namespace(window, "murmurly-overlay");
  gtk_layer_set_layer(window, GTK_LAYER_SHELL_LAYER_OVERLAY);
  anchor_overlay_surface(window, ScreenEdge::bottom);
  gtk_layer_set_keyboard_mode(window, GTK_LAYER_SHELL_KEYBOARD_MODE_NONE);
  // Zero reserves no space, yet keeps the surface clear of panels that reserve theirs; -1 would
  // let it extend under them.
  gtk_layer_set_exclusive_zone(window, 0);
  return true;
}

bool is_layer_surface(GtkWindow* window) { return gtk_layer_is_layer_window(window); }

void anchor_overlay_surface(GtkWindow* window, ScreenEdge edge) {
  const bool top = edge == ScreenEdge::top;
  // Both edges are written each time: going from bottom to top with the old anchor still set would
  // leave two, and layer_anchor() would return nothing.
  gtk_layer_set_anchor(window, GTK_LAYER_SHELL_EDGE_TOP, top);
  gtk_layer_set_anchor(window, GTK_LAYER_SHELL_EDGE_BOTTOM, !top);
  gtk_layer_set_margin(window, GTK_LAYER_SHELL_EDGE_TOP, top ? kOverlayMargin : 0);
  gtk_layer_set_margin(window, GTK_LAYER_SHELL_EDGE_BOTTOM, top ? 0 : kOverlayMargin);
}

}  // namespace murmurly::platform::gtk

namespace murmurly::platform::gtk {

std::optional<LayerAnchor> layer_anchor(GtkWindow* window) {
  if (!gtk_layer_is_layer_window(window)) return std::nullopt;
  const bool top = gtk_layer_get_anchor(window, GTK_LAYER_SHELL_EDGE_TOP);
  const bool bottom = gtk_layer_get_anchor(window, GTK_LAYER_SHELL_EDGE_BOTTOM);
  const bool sideways =
      gtk_layer_get_anchor(window, GTK_LAYER_SHELL_EDGE_LEFT) || gtk_layer_get_anchor(window, GTK_LAYER_SHELL_EDGE_RIGHT);
  // Equal flags mean neither edge or both, so there is no single edge to report.
  if (top == bottom || sideways) return std::nullopt;
  const auto edge = top ? GTK_LAYER_SHELL_EDGE_TOP : GTK_LAYER_SHELL_EDGE_BOTTOM;
  return LayerAnchor{top ? ScreenEdge::top : ScreenEdge::bottom, gtk_layer_get_margin(window, edge)};
}

}  // namespace murmurly::platform::gtk
