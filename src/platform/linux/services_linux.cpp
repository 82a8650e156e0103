#include "platform/services.h"

#include "platform/linux/pulse/pulse_audio.h"
#include "platform/linux/portal/portal_hotkeys.h"
#include "platform/linux/pulse/pulse_cues.h"
#include "platform/linux/portal/remote_desktop_injector.h"
#include "platform/linux/dbus/secret_keystore.h"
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
  services.keys = std::make_shared<SecretKeyStore>();
  // They connect to their display on first use: without one only they fail.
  if (in_wayland_session()) {
    services.injector = std::make_shared<WaylandSessionInjector>(
        std::make_shared<X11TextInjector>(X11TextInjector::OnXwayland{}), std::make_shared<VirtualKeyboardInjector>(),
        std::make_shared<RemoteDesktopInjector>(std::make_shared<SecretKeyStore>(typing_permission_item())));
  } else {
    services.injector = std::make_shared<X11TextInjector>();
  }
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
  return services;
}

}  // namespace murmurly::platform
