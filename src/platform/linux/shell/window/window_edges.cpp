/*
 * Sorts a pointer position into one of eight resize directions, or none, and names the cursor for
 * each. Positions are relative to the window's top left corner, in the same units as its size.
 */
#include "platform/linux/shell/window/window_edges.h"

namespace murmurly::platform::gtk {

std::optional<GdkWindowEdge> edge_at(double x, double y, int width, int height) {
  // Width and height are exclusive: in a window 1100 wide, x = 1099 is the last column inside, and
  // the right border covers 1095 to 1099.
  if (x < 0 || y < 0 || x >= width || y >= height) return std::nullopt;
  const bool left = x < kResizeBorder;
  const bool right = x >= width - kResizeBorder;
  const bool top = y < kResizeBorder;
  const bool bottom = y >= height - kResizeBorder;
  if (!left && !right && !top && !bottom) return std::nullopt;

  const bool near_left = x < kResizeCorner;
  const bool near_right = x >= width - kResizeCorner;
  const bool near_top = y < kResizeCorner;
  const bool near_bottom = y >= height - kResizeCorner;
  // Corners are tested before plain edges, since a corner position also lies on an edge. With x =
  // 10 and y = 2, `top` and `near_left` hold and the result is north-west; x = 10 and y = 10
  // touches no border and has already returned.
  if ((top && near_left) || (left && near_top)) return GDK_WINDOW_EDGE_NORTH_WEST;
  if ((top && near_right) || (right && near_top)) return GDK_WINDOW_EDGE_NORTH_EAST;
  if ((bottom && near_left) || (left && near_bottom)) return GDK_WINDOW_EDGE_SOUTH_WEST;
  if ((bottom && near_right) || (right && near_bottom)) return GDK_WINDOW_EDGE_SOUTH_EAST;
  if (top) return GDK_WINDOW_EDGE_NORTH;
  if (bottom) return GDK_WINDOW_EDGE_SOUTH;
  if (left) return GDK_WINDOW_EDGE_WEST;
  return GDK_WINDOW_EDGE_EAST;
}

const char* cursor_name_for(GdkWindowEdge edge) {
  switch (edge) {
    case GDK_WINDOW_EDGE_NORTH_WEST:
      return "nw-resize";
    case GDK_WINDOW_EDGE_NORTH:
      return "n-resize";
    case GDK_WINDOW_EDGE_NORTH_EAST:
      return "ne-resize";
    case GDK_WINDOW_EDGE_WEST:
      return "w-resize";
    case GDK_WINDOW_EDGE_EAST:
      return "e-resize";
    case GDK_WINDOW_EDGE_SOUTH_WEST:
      return "sw-resize";
    case GDK_WINDOW_EDGE_SOUTH:
      return "s-resize";
    case GDK_WINDOW_EDGE_SOUTH_EAST:
      return "se-resize";
  }
  return "default";
}

}  // namespace murmurly::platform::gtk
