#pragma once
// Typing in a Wayland session. Native Wayland windows are typed into in the
// first way the desktop offers, chosen once for the life of the process: a
// virtual keyboard (the wlroots family), else the desktop's remote-desktop
// portal (GNOME, KDE Plasma). Xwayland windows read the X display, where
// XTEST types with the user's own layout and needs no keymap for every X
// client to reload, and no permission. Which of the two types a text is
// decided from where the focus is when typing starts.
#include <memory>
#include <mutex>
#include <string>

#include "platform/injector.h"

namespace murmurly::platform {

class X11TextInjector;
class VirtualKeyboardInjector;
class RemoteDesktopInjector;

class WaylandSessionInjector final : public TextInjector {
 public:
  // `x11` may be null where the session has no X display, `portal` where the
  // portal is not to be tried.
  WaylandSessionInjector(std::shared_ptr<X11TextInjector> x11, std::shared_ptr<VirtualKeyboardInjector> keyboard,
                         std::shared_ptr<RemoteDesktopInjector> portal = nullptr);

  Status begin_text(std::string_view utf8) override;
  Status type_text(std::string_view utf8) override;
  Status end_text() override;
  bool types_any_character() override;
  Status press_paste_keys(PasteKeys keys) override;
  TypingStatus typing_status() override;
  Status ask_permission() override;
  void stop_by(std::chrono::steady_clock::time_point deadline) override;

 private:
  // The way into native windows, and why there is none when there is none.
  struct Native {
    TextInjector* injector = nullptr;
    std::string missing;
  };
  const Native& native();
  TypingStatus status_of(const Native& way) const;
  Result<TextInjector*> choose();

  std::mutex mutex_;
  std::shared_ptr<X11TextInjector> x11_;
  std::shared_ptr<VirtualKeyboardInjector> keyboard_;
  std::shared_ptr<RemoteDesktopInjector> portal_;
  std::once_flag chosen_;
  Native native_;
  TextInjector* current_ = nullptr;  // for the text being typed
};

// Whether this process runs in a Wayland session (WAYLAND_DISPLAY is set).
bool in_wayland_session();

}  // namespace murmurly::platform
