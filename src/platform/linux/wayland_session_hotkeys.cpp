/*
 * Forwards shortcut calls to the shared portal service, with a check that the portal is there.
 * Registering runs that check afresh and caches its outcome; offers_shortcuts answers from the
 * cache and asks the portal only while nothing is cached.
 */
#include "platform/linux/wayland_session_hotkeys.h"

#include "platform/linux/portal/portal_hotkeys.h"

namespace murmurly::platform {

WaylandSessionHotkeys::WaylandSessionHotkeys(std::shared_ptr<PortalHotkeyService> portal)
    : portal_(std::move(portal)) {}

bool WaylandSessionHotkeys::portal_offered() {
  auto version = portal_->version();
  // A failed query and a version of 0 both count as no portal.
  const bool found = version && *version > 0;
  // Locked only after the query, so a slow answer does not hold up callers reading the cached one.
  std::lock_guard lock(mutex_);
  portal_found_ = found;
  return found;
}

Status WaylandSessionHotkeys::register_shortcut(const hotkey::Shortcut& shortcut, Handler handler) {
  // Asked each time: the session bus starts the portal on demand, and a
  // desktop may get one while the application runs.
  if (!portal_offered()) return fail(kNoGlobalShortcuts);
  return portal_->register_shortcut(shortcut, std::move(handler));
}

Status WaylandSessionHotkeys::unregister_shortcut(const hotkey::Shortcut& shortcut) {
  return portal_->unregister_shortcut(shortcut);
}

void WaylandSessionHotkeys::shut_down() { portal_->shut_down(); }

std::string WaylandSessionHotkeys::trigger_description() { return portal_->trigger_description(); }

std::string WaylandSessionHotkeys::unbound_reason() { return portal_->unbound_reason(); }

void WaylandSessionHotkeys::watch_binding(std::function<void()> changed) { portal_->watch_binding(std::move(changed)); }

bool WaylandSessionHotkeys::offers_shortcuts() {
  {
    // This scope must end before portal_offered, which locks the same non-recursive mutex.
    std::lock_guard lock(mutex_);
    if (portal_found_) return *portal_found_;
  }
  return portal_offered();
}

}  // namespace murmurly::platform
