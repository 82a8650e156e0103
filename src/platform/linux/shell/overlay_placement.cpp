#include "platform/linux/shell/overlay_placement.h"

#include "platform/linux/shell/layer_surface.h"

namespace murmurly::platform::gtk {

OverlaySpot overlay_spot(const GdkRectangle& area, int width, int height, ScreenEdge edge) {
  const int x = area.x + (area.width - width) / 2;
  const int y = edge == ScreenEdge::top ? area.y + kOverlayMargin : area.y + area.height - height - kOverlayMargin;
  return {x, y};
}

void place_overlay(GtkWindow* window, int width, int height, ScreenEdge edge) {
  if (is_layer_surface(window)) return anchor_overlay_surface(window, edge);
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  int x = 0;
  int y = 0;
  if (pointer) gdk_device_get_position(pointer, nullptr, &x, &y);
  GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, x, y);
  if (!monitor) return;
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  const auto spot = overlay_spot(area, width, height, edge);
  gtk_window_move(window, spot.x, spot.y);
}

}  // namespace murmurly::platform::gtk
