#pragma once
// Window operations the core asks of the desktop shell. Windows are named by
// their label ("main", "overlay"); every call is safe from any thread and a
// label that names no window is ignored.
#include <string_view>

namespace murmurly::platform {

enum class ScreenEdge { top, bottom };

class WindowHost {
 public:
  virtual ~WindowHost() = default;
  virtual bool exists(std::string_view label) = 0;
  // Shows the window without taking keyboard focus from whatever has it.
  virtual void show(std::string_view label) = 0;
  virtual void hide(std::string_view label) = 0;
  // Where the window appears the next times it is shown: centred along this
  // edge of the screen, a little away from it (the screen that holds the
  // pointer, where the desktop lets the application tell). Only the overlay
  // is placed so; hosts without such windows ignore it.
  virtual void place(std::string_view label, ScreenEdge edge) {
    (void)label;
    (void)edge;
  }
};

// For front ends without windows (the command-line tool): no window exists.
class NoWindows final : public WindowHost {
 public:
  bool exists(std::string_view) override { return false; }
  void show(std::string_view) override {}
  void hide(std::string_view) override {}
};

}  // namespace murmurly::platform
