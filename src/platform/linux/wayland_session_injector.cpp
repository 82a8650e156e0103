#include "platform/linux/wayland_session_injector.h"

#include <cstdlib>
#include <utility>

#include "platform/linux/wayland_injector.h"
#include "platform/linux/x11_injector.h"

namespace murmurly::platform {

WaylandSessionInjector::WaylandSessionInjector(std::shared_ptr<X11TextInjector> x11,
                                               std::shared_ptr<VirtualKeyboardInjector> keyboard)
    : x11_(std::move(x11)), keyboard_(std::move(keyboard)) {}

TextInjector* WaylandSessionInjector::choose() {
  if (!current_) {
    const bool xwayland_has_focus = x11_ && x11_->focus_is_on_a_window();
    current_ = xwayland_has_focus ? static_cast<TextInjector*>(x11_.get()) : keyboard_.get();
  }
  return current_;
}

Status WaylandSessionInjector::begin_text(std::string_view utf8) {
  std::lock_guard lock(mutex_);
  return choose()->begin_text(utf8);
}

Status WaylandSessionInjector::type_text(std::string_view utf8) {
  std::lock_guard lock(mutex_);
  return choose()->type_text(utf8);
}

Status WaylandSessionInjector::end_text() {
  std::lock_guard lock(mutex_);
  TextInjector* used = std::exchange(current_, nullptr);
  return used ? used->end_text() : Status();
}

bool in_wayland_session() {
  const char* display = std::getenv("WAYLAND_DISPLAY");
  return display && *display;
}

}  // namespace murmurly::platform
