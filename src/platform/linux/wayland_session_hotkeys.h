#pragma once
// Global shortcuts in a Wayland session. Key grabs on the X display would
// fire only while an Xwayland window has the focus, so the desktop portal is
// the one way; on a desktop without it (sway, for one) registering fails
// with a text that says so, and the user binds the desktop's own keys to
// murmurly-ctl instead.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/hotkey.h"

namespace murmurly::platform {

class PortalHotkeyService;

inline constexpr const char* kNoGlobalShortcuts =
    "cannot register the shortcut: this desktop gives applications no global shortcut";

class WaylandSessionHotkeys final : public HotkeyService {
 public:
  explicit WaylandSessionHotkeys(std::shared_ptr<PortalHotkeyService> portal);

  Status register_shortcut(const hotkey::Shortcut& shortcut, Handler handler) override;
  Status unregister_shortcut(const hotkey::Shortcut& shortcut) override;
  void shut_down() override;
  std::string trigger_description() override;
  std::string unbound_reason() override;
  void watch_binding(std::function<void()> changed) override;
  // Before any registration, asks the session bus.
  bool offers_shortcuts() override;

 private:
  bool portal_offered();

  std::shared_ptr<PortalHotkeyService> portal_;
  std::mutex mutex_;
  std::optional<bool> portal_found_;  // as the last registration or question found
};

}  // namespace murmurly::platform
