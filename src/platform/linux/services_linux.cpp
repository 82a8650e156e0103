#include "platform/services.h"

#include "platform/linux/clipboard/session_clipboard.h"
#include "platform/linux/pulse/pulse_audio.h"
#include "platform/linux/portal/portal_hotkeys.h"
#include "platform/linux/pulse/pulse_cues.h"
#include "platform/linux/portal/remote_desktop_injector.h"
#include "platform/linux/dbus/secret_keystore.h"
#include "platform/linux/gnome/gnome_custom_shortcuts.h"
#include "platform/linux/pasting_injector.h"
#include "platform/linux/wayland/wayland_injector.h"
#include "platform/linux/wayland_session_hotkeys.h"
#include "platform/linux/wayland_session_injector.h"
#include "platform/linux/x11/x11_hotkeys.h"
#include "platform/linux/x11/x11_injector.h"
#include "platform/linux/xdg_autostart.h"
#include "platform/paths.h"

namespace murmurly::platform {

OwnedServices create_services() {
  OwnedServices services;
  services.audio = create_pulse_audio_backend();
  // One prompt of the keyring at a time for both items.
  auto keyring_prompts = std::make_shared<KeyringPrompts>();
  services.keys = std::make_shared<SecretKeyStore>(SecretItem{}, keyring_prompts);
  // They connect to their display on first use: without one only they fail.
  std::shared_ptr<TextInjector> typist;
  if (in_wayland_session()) {
    typist = std::make_shared<WaylandSessionInjector>(
        std::make_shared<X11TextInjector>(X11TextInjector::OnXwayland{}), std::make_shared<VirtualKeyboardInjector>(),
        std::make_shared<RemoteDesktopInjector>(std::make_shared<SecretKeyStore>(typing_permission_item(), keyring_prompts)));
  } else {
    typist = std::make_shared<X11TextInjector>();
  }
  // The clipboard is chosen and connected at the first paste.
  services.injector = std::make_shared<PastingInjector>(std::move(typist), std::make_shared<SessionClipboard>());
  if (in_wayland_session()) {
    services.hotkeys = std::make_shared<WaylandSessionHotkeys>(std::make_shared<PortalHotkeyService>());
  } else {
    services.hotkeys = std::make_shared<X11HotkeyService>();
  }
  services.cues = create_pulse_cue_player();
  // The entry starts the desktop program, which sits beside every program
  // that may change the setting (murmurly-ctl too).
  auto entry = autostart_entry_path();
  auto programs = program_dir();
  if (entry && programs) services.login_start = std::make_shared<XdgAutostart>(*entry, *programs / "murmurly");
  // The desktop's own shortcut runs the murmurly-ctl beside this program.
  if (programs && in_gnome_session()) services.desktop_shortcuts = GnomeCustomShortcuts::create(*programs / "murmurly-ctl");
  return services;
}

}  // namespace murmurly::platform
