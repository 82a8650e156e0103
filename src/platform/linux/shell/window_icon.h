#pragma once
#include <gtk/gtk.h>

namespace murmurly::platform::gtk {

// Gives a window the application's icon. Windows are created with the
// toolkit's default icon until the application's artwork is built in.
void apply_window_icon(GtkWindow* window);

}  // namespace murmurly::platform::gtk
