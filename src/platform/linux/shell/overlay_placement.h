#pragma once
// Where the overlay appears: centred along the top or bottom edge of the
// screen, a margin away from it. On X11 the application chooses the monitor
// (the one holding the pointer, where the user is looking) and moves the
// window there before it shows; a layer surface on Wayland is anchored to the
// edge and the compositor chooses the output.
#include <optional>

#include <gtk/gtk.h>

#include "platform/windows.h"

namespace murmurly::platform::gtk {

// Between the overlay and the screen's edge (or the desktop's panel there).
inline constexpr int kOverlayMargin = 48;

struct OverlaySpot {
  int x = 0;
  int y = 0;
};

// The window's top left corner for a window of this size in `area` (the
// monitor's work area, without panels).
OverlaySpot overlay_spot(const GdkRectangle& area, int width, int height, ScreenEdge edge);

// The work area of the monitor holding the pointer, on the display of
// `widget`; nothing where the display cannot tell.
std::optional<GdkRectangle> pointer_work_area(GtkWidget* widget);

}  // namespace murmurly::platform::gtk
