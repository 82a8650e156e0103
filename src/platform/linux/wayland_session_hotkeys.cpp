#include "platform/linux/wayland_session_hotkeys.h"

#include "platform/linux/portal/portal_hotkeys.h"

namespace murmurly::platform {

WaylandSessionHotkeys::WaylandSessionHotkeys(std::shared_ptr<PortalHotkeyService> portal)
    : portal_(std::move(portal)) {}

Status WaylandSessionHotkeys::register_shortcut(const hotkey::Shortcut& shortcut, Handler handler) {
  // Asked each time: the session bus starts the portal on demand, and a
  // desktop may get one while the application runs.
  auto version = portal_->version();
  portal_found_ = version && *version > 0;
  if (!portal_found_) return fail(kNoGlobalShortcuts);
  return portal_->register_shortcut(shortcut, std::move(handler));
}

Status WaylandSessionHotkeys::unregister_shortcut(const hotkey::Shortcut& shortcut) {
  return portal_->unregister_shortcut(shortcut);
}

void WaylandSessionHotkeys::shut_down() { portal_->shut_down(); }

std::string WaylandSessionHotkeys::trigger_description() { return portal_->trigger_description(); }

bool WaylandSessionHotkeys::offers_shortcuts() { return portal_found_; }

}  // namespace murmurly::platform
