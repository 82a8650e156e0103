#pragma once
// Kept apart from the rest of the shell: Xlib's headers define macros (Status,
// None, ...) that collide with the project's names.
#include <gdk/gdk.h>

namespace murmurly::platform::gtk {

// The X11 window id of a native window; 0 on other display backends.
unsigned long x11_window_id(GdkWindow* window);

// Whether the display is an X server's (the shell runs on Wayland too).
bool on_x11_display(GdkDisplay* display);

}  // namespace murmurly::platform::gtk
