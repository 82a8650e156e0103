/*
 * Leaves the window it is given unchanged, whatever its icon.
 */
#include "platform/linux/shell/window_icon.h"

namespace murmurly::platform::gtk {

void apply_window_icon(GtkWindow* /*window*/) {}

}  // namespace murmurly::platform::gtk
