#pragma once
// The fixed properties of the main window.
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

}  // namespace murmurly::platform::gtk
