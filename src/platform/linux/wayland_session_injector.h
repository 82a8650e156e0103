#pragma once
// Typing in a Wayland session. Native Wayland windows take the keys of a
// virtual keyboard; Xwayland windows read the X display, where XTEST types
// with the user's own layout and needs no keymap for every X client to
// reload. The choice is made once per text, from where the focus is when
// typing starts.
#include <memory>
#include <mutex>

#include "platform/injector.h"

namespace murmurly::platform {

class X11TextInjector;
class VirtualKeyboardInjector;

class WaylandSessionInjector final : public TextInjector {
 public:
  // `x11` may be null where the session has no X display.
  WaylandSessionInjector(std::shared_ptr<X11TextInjector> x11, std::shared_ptr<VirtualKeyboardInjector> keyboard);

  Status begin_text(std::string_view utf8) override;
  Status type_text(std::string_view utf8) override;
  Status end_text() override;

 private:
  std::mutex mutex_;
  std::shared_ptr<X11TextInjector> x11_;
  std::shared_ptr<VirtualKeyboardInjector> keyboard_;
  TextInjector* current_ = nullptr;  // for the text being typed
  TextInjector* choose();
};

// Whether this process runs in a Wayland session (WAYLAND_DISPLAY is set).
bool in_wayland_session();

}  // namespace murmurly::platform
