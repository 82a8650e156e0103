/*
 * Checks the GDK object's actual backend type at run time, so the X11 call is reached only for X11
 * windows.
 */
#include "platform/linux/shell/window/x11_window.h"

#include <gdk/gdkx.h>

namespace murmurly::platform::gtk {

unsigned long x11_window_id(GdkWindow* window) {
  return GDK_IS_X11_WINDOW(window) ? gdk_x11_window_get_xid(window) : 0;
}

bool on_x11_display(GdkDisplay* display) { return GDK_IS_X11_DISPLAY(display); }

}  // namespace murmurly::platform::gtk
