#pragma once
// Global shortcuts through the desktop portal (org.freedesktop.portal.
// GlobalShortcuts, interface version 1), the Wayland desktops' way: the
// application asks for a shortcut with a preferred trigger, the desktop binds
// it (perhaps after asking the user, perhaps to keys of its own choosing) and
// reports every activation and deactivation.
//
// Desktops bind at one of two moments. KDE Plasma up to 6.0 binds the
// shortcuts named in CreateSession's options, keeping them in its shortcut
// registry (kglobalaccel) under a component named by the application's id
// and the session's token; its BindShortcuts binds nothing and opens the
// desktop's shortcut settings instead. GNOME and later Plasma bind at
// BindShortcuts. So the shortcut goes to both calls, BindShortcuts only where
// the session did not come with it bound, and an answer that lists no such
// shortcut means nothing was bound.
//
// Version 1 binds a session's shortcuts once, so each registration runs in a
// session of its own; unregistering closes it. The session's token is always
// the same, so that the desktop keeps one component for the application
// whose keys the user can change in its settings, and the shortcut's id names
// its keys: another binding is another shortcut to the desktop, which gets
// the keys asked for instead of those it stored for the old one.
#include <cstdint>
#include <functional>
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

// The shortcut's id for the desktop, e.g. "dictate-ctrl-alt-space".
std::string portal_shortcut_id(const hotkey::Shortcut& shortcut);

// The session token of every registration; desktops may show it as the
// application's name among their shortcuts.
inline constexpr const char* kPortalShortcutsToken = "murmurly";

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
  std::string unbound_reason() override;
  void watch_binding(std::function<void()> changed) override;

  struct Shared;
  struct Listed;

 private:
  Result<Listed> create_session(const hotkey::Shortcut& shortcut);
  Result<Listed> bind(const std::string& session, const hotkey::Shortcut& shortcut);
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
