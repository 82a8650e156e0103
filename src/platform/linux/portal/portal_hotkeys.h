#pragma once
// Global shortcuts through the desktop portal (org.freedesktop.portal.
// GlobalShortcuts, interface version 1), the Wayland desktops' way: the
// application asks for a shortcut with a preferred trigger, the desktop binds
// it (perhaps after asking the user, perhaps to keys of its own choosing) and
// reports every activation and deactivation.
//
// Version 1 binds a session's shortcuts once, so each registration runs in a
// session of its own; unregistering closes it.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/hotkey.h"

namespace murmurly::platform {

namespace portal {
class Connection;
}

// The preferred-trigger form of a shortcut (e.g. "CTRL+ALT+space", "LOGO+F5"):
// modifier names, then the key's XKB keysym name, joined by "+".
std::string portal_trigger(const hotkey::Shortcut& shortcut);

// How long the desktop may take to answer a request; binding may wait for
// the user to confirm the shortcut in a dialog of the desktop.
struct PortalPatience {
  int session_ms = 10'000;
  int bind_ms = 120'000;
};

class PortalHotkeyService final : public HotkeyService {
 public:
  explicit PortalHotkeyService(PortalPatience patience = {});
  ~PortalHotkeyService() override;
  PortalHotkeyService(const PortalHotkeyService&) = delete;
  PortalHotkeyService& operator=(const PortalHotkeyService&) = delete;

  // The portal's interface version on the session bus; fails when the desktop
  // offers no such portal.
  Result<std::uint32_t> version();

  Status register_shortcut(const hotkey::Shortcut& shortcut, Handler handler) override;
  Status unregister_shortcut(const hotkey::Shortcut& shortcut) override;
  void shut_down() override;
  std::string trigger_description() override;

  struct Shared;

 private:
  Result<std::string> create_session();
  Status bind(const std::string& session, const hotkey::Shortcut& shortcut);
  void close_session();

  PortalPatience patience_;
  // Serialises registration, connection and shutdown.
  std::mutex mutex_;
  std::shared_ptr<Shared> shared_;
  std::unique_ptr<portal::Connection> connection_;
  std::optional<hotkey::Shortcut> registered_;
  bool shut_down_ = false;
};

}  // namespace murmurly::platform
