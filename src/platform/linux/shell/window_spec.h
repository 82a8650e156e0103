#pragma once
// The fixed properties of the application's two windows.
#include <string>

namespace murmurly::platform::gtk {

struct WindowSpec {
  std::string label;
  std::string title;
  std::string page;  // asset path of the page it shows
  int width = 0;
  int height = 0;
  int min_width = 0;  // 0: no minimum
  int min_height = 0;
  bool resizable = true;
  bool centred = false;
  bool transparent = false;
  bool keep_above = false;
  bool skip_taskbar = false;
  bool visible_at_start = true;
  // A window that never takes keyboard focus, not even when shown or clicked:
  // the overlay must leave it with the application being dictated into.
  bool never_focused = false;
  // On a Wayland compositor with layer-shell: a surface of its overlay layer
  // (see layer_surface.h) instead of a window.
  bool overlay_layer = false;
  // Closing the window is the application's to decide (it quits, or goes to
  // the tray); otherwise closing only hides it.
  bool closing_quits = false;
};

inline WindowSpec main_window_spec() {
  return WindowSpec{.label = "main",
                    .title = "Murmurly",
                    .page = "index.html",
                    .width = 1100,
                    .height = 740,
                    .min_width = 880,
                    .min_height = 580,
                    .resizable = true,
                    .centred = true,
                    .closing_quits = true};
}

inline WindowSpec overlay_window_spec() {
  return WindowSpec{.label = "overlay",
                    .title = "Murmurly Capture",
                    .page = "overlay.html",
                    .width = 240,
                    .height = 88,
                    .resizable = false,
                    .transparent = true,
                    .keep_above = true,
                    .skip_taskbar = true,
                    .visible_at_start = false,
                    .never_focused = true,
                    .overlay_layer = true};
}

}  // namespace murmurly::platform::gtk
