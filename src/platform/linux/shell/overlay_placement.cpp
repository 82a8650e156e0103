/*
 * Finds the work area of the monitor under the pointer and computes where a window of a given size
 * goes inside it.
 */
#include "platform/linux/shell/overlay_placement.h"

namespace murmurly::platform::gtk {

OverlaySpot overlay_spot(const GdkRectangle& area, int width, int height, ScreenEdge edge) {
  const int x = area.x + (area.width - width) / 2;
  // In an area at y 0 that is 1080 high, a window 100 high lands at 48 for the top edge and at
  // 1080 - 100 - 48 = 932 for the bottom.
  const int y = edge == ScreenEdge::top ? area.y + kOverlayMargin : area.y + area.height - height - kOverlayMargin;
  return {x, y};
}

std::optional<GdkRectangle> pointer_work_area(GtkWidget* widget) {
  GdkDisplay* display = gtk_widget_get_display(widget);
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  int x = 0;
  int y = 0;
  if (pointer) gdk_device_get_position(pointer, nullptr, &x, &y);
  GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, x, y);
  if (!monitor) return std::nullopt;
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  return area;
}

}  // namespace murmurly::platform::gtk
