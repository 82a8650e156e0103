#pragma once
// Looks at the X display the way the window manager and other applications
// see it: which windows are mapped, which one is active, what the clipboard
// holds. Lets tests check what the application's own reports cannot prove.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

struct _XDisplay;

namespace murmurly::testing {

using XWindowId = unsigned long;

class X11Probe {
 public:
  static Result<X11Probe> open();
  X11Probe(X11Probe&& other) noexcept;
  X11Probe& operator=(X11Probe&&) = delete;
  X11Probe(const X11Probe&) = delete;
  ~X11Probe();

  // Every window on the display (any depth) whose title is `title`.
  std::vector<XWindowId> windows_titled(std::string_view title);
  bool is_viewable(XWindowId window);
  bool any_viewable_titled(std::string_view title);
  // The window manager's idea of the active window (_NET_ACTIVE_WINDOW).
  std::optional<XWindowId> active_window();
  XWindowId input_focus();
  // The sizes (width x height) of the icons a window offers the desktop
  // (_NET_WM_ICON), in the order given.
  std::vector<std::pair<int, int>> icon_sizes(XWindowId window);

  // A window of the test's own that is mapped and activated, standing in for
  // the application the user dictates into.
  Result<XWindowId> open_focused_window(std::string_view title);
  void close_window(XWindowId window);
  // Asks the window manager to activate `window`, as a pager would.
  void activate(XWindowId window);

  Result<std::string> clipboard_text(std::chrono::milliseconds patience = std::chrono::seconds(5));

  // Where a window is on the screen, frame excluded.
  struct Geometry {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
  };
  std::optional<Geometry> geometry(XWindowId window);
  Geometry screen();

  // What the screen shows in `area`, as the X server composed it: 0xRRGGBB
  // per pixel, row by row.
  struct Picture {
    int width = 0;
    int height = 0;
    std::vector<std::uint32_t> pixels;
    std::uint32_t at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
  };
  Result<Picture> capture(const Geometry& area);
  // Whether pointer input on the window reaches it (false: its input shape
  // is empty, and clicks go through to what lies below).
  bool takes_pointer_input(XWindowId window);

  // Input as a person gives it (XTEST): the pointer moves in steps so the
  // window manager and the page see a real drag.
  void move_pointer(int x, int y);
  void drag(int from_x, int from_y, int to_x, int to_y);
  void press_button(bool down);
  void press_key(std::string_view key_name);  // an X keysym name: "Return", "Escape"

  // Grabs the key (an X keysym name) with Control and Shift on the root
  // window, as another program taking it as its shortcut would, and lets it
  // go again; fails when some other client holds it.
  Result<void> grab_ctrl_shift(std::string_view key_name);

  // Waits until `check` holds, polling; false if it never did.
  template <class Check>
  static bool eventually(Check check, std::chrono::milliseconds patience = std::chrono::seconds(5));

 private:
  explicit X11Probe(_XDisplay* display) : display_(display) {}
  std::optional<std::string> title_of(XWindowId window);
  void collect_titled(XWindowId parent, std::string_view title, std::vector<XWindowId>& found);

  _XDisplay* display_ = nullptr;
};

void sleep_for_poll();

template <class Check>
bool X11Probe::eventually(Check check, std::chrono::milliseconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (true) {
    if (check()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    sleep_for_poll();
  }
}

}  // namespace murmurly::testing
