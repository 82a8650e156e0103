#include "platform/linux/shell/layer_surface.h"

#include <gtk-layer-shell.h>

namespace murmurly::platform::gtk {

bool make_overlay_surface(GtkWindow* window) {
  if (!gtk_layer_is_supported()) return false;
  gtk_layer_init_for_window(window);
  gtk_layer_set_namespace(window, "murmurly-overlay");
  gtk_layer_set_layer(window, GTK_LAYER_SHELL_LAYER_OVERLAY);
  // Anchored at the bottom edge alone: centred along it.
  gtk_layer_set_anchor(window, GTK_LAYER_SHELL_EDGE_BOTTOM, TRUE);
  gtk_layer_set_margin(window, GTK_LAYER_SHELL_EDGE_BOTTOM, kOverlayBottomMargin);
  gtk_layer_set_keyboard_mode(window, GTK_LAYER_SHELL_KEYBOARD_MODE_NONE);
  gtk_layer_set_exclusive_zone(window, 0);
  return true;
}

bool is_layer_surface(GtkWindow* window) { return gtk_layer_is_layer_window(window); }

}  // namespace murmurly::platform::gtk
