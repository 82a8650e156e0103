#pragma once
// The overlay on a Wayland desktop with layer-shell: a surface of the overlay
// layer, above every window and fullscreen one too, at the bottom centre of
// the screen, which never takes the keyboard focus and pushes no window
// aside.
#include <gtk/gtk.h>

namespace murmurly::platform::gtk {

inline constexpr int kOverlayBottomMargin = 48;

// Turns a window that has not been shown yet into such a surface; false
// (and nothing changed) where the display is not Wayland or its compositor
// has no layer-shell.
bool make_overlay_surface(GtkWindow* window);

// Whether the window is a layer surface.
bool is_layer_surface(GtkWindow* window);

}  // namespace murmurly::platform::gtk
