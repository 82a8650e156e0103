#pragma once
// Which display backend the windows use, chosen before GTK starts. On a
// Wayland desktop whose compositor offers layer-shell surfaces (sway,
// Hyprland, KDE Plasma, river, labwc) the windows are native Wayland windows
// and the overlay a layer surface above everything; elsewhere (GNOME, X11
// desktops) they live on X11, through Xwayland where the desktop is Wayland.
// GDK_BACKEND, when set, decides.
#include <string>

#include "common/result.h"

namespace murmurly::platform::gtk {

enum class WindowBackend { x11, wayland };

// What the Wayland compositor of WAYLAND_DISPLAY offers, from one round trip
// of its registry; false where there is none or it cannot be reached.
bool compositor_offers_layer_shell();

// GDK_BACKEND's choice when it names one; else Wayland where the compositor
// has layer-shell or there is no X display to go to, X11 otherwise.
WindowBackend choose_window_backend();

// Opens GTK's display on the chosen backend; fails with a text that names
// the display that could not be opened.
Status open_window_display();

}  // namespace murmurly::platform::gtk
