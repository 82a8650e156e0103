#pragma once
// Which edge of an undecorated window the pointer is on. The main window has
// no frame, so its outermost pixels act as the resize border.
#include <optional>

#include <gdk/gdk.h>

namespace murmurly::platform::gtk {

inline constexpr int kResizeBorder = 5;
// Corners are easier to hit when they reach further along the edges.
inline constexpr int kResizeCorner = 14;

std::optional<GdkWindowEdge> edge_at(double x, double y, int width, int height);

// The cursor name (CSS names, as GDK knows them) shown over an edge.
const char* cursor_name_for(GdkWindowEdge edge);

}  // namespace murmurly::platform::gtk
