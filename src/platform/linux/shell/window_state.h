#pragma once
// How a window of the shell stands, as the toolkit knows it: for the test
// control, which reports it for the pages' windows and the overlay alike.
#include <string>

#include <gtk/gtk.h>

namespace murmurly::platform::gtk {

struct WindowState {
  bool visible = false;
  bool has_focus = false;
  bool keep_above = false;
  bool decorated = false;
  bool accepts_focus = false;
  bool skips_taskbar = false;
  bool resizable = false;
  bool maximized = false;
  bool layer_surface = false;
  // A layer surface: the one edge it is anchored to ("top", "bottom"; empty
  // for any other anchoring) and its distance from that edge.
  std::string layer_edge;
  int layer_margin = 0;
  unsigned long x11_id = 0;  // 0 until the window first appears on screen
  int x = 0;  // where the window is on the screen, as the toolkit knows it
  int y = 0;
  int width = 0;
  int height = 0;
  std::string title;
};

// `keep_above` is what the window asked for: the window manager's answer is
// known only once it is on screen.
WindowState window_state_of(GtkWindow* window, bool keep_above);

}  // namespace murmurly::platform::gtk
