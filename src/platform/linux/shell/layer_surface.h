#pragma once
// The overlay on a Wayland desktop with layer-shell: a surface of the overlay
// layer, above every window and fullscreen one too, centred along the bottom
// (or top) edge of the screen, which never takes the keyboard focus and
// pushes no window aside.
#include <optional>

#include <gtk/gtk.h>

#include "platform/windows.h"

namespace murmurly::platform::gtk {

// Turns a window that has not been shown yet into such a surface; false
// (and nothing changed) where the display is not Wayland or its compositor
// has no layer-shell.
bool make_overlay_surface(GtkWindow* window);

// Whether the window is a layer surface.
bool is_layer_surface(GtkWindow* window);

// Anchors such a surface to this edge alone, a margin away from it: the
// compositor centres it along the edge of the output it chooses.
void anchor_overlay_surface(GtkWindow* window, ScreenEdge edge);

// The one edge a layer surface is anchored to, and its margin there; nothing
// for a window that is not one, or is anchored otherwise.
struct LayerAnchor {
  ScreenEdge edge = ScreenEdge::bottom;
  int margin = 0;
};
std::optional<LayerAnchor> layer_anchor(GtkWindow* window);

}  // namespace murmurly::platform::gtk
