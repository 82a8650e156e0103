#pragma once
// The platform backends a front end owns for the life of the process. A member
// is null where the facility does not exist on this machine; operations that
// need it then fail with a clear text.
#include <memory>

#include "runtime/app_handle.h"

namespace murmurly::platform {

struct OwnedServices {
  std::shared_ptr<AudioBackend> audio;
  std::shared_ptr<KeyStore> keys;
  std::shared_ptr<TextInjector> injector;
  std::shared_ptr<HotkeyService> hotkeys;
  std::shared_ptr<CuePlayer> cues;
  std::shared_ptr<LoginStart> login_start;
  std::shared_ptr<DesktopShortcuts> desktop_shortcuts;

  // The pointers for the application handle; windows come from the GUI shell.
  PlatformServices view(WindowHost* windows = nullptr) const {
    return {windows,    audio.get(),       keys.get(),
            injector.get(), hotkeys.get(), cues.get(),
            login_start.get(), desktop_shortcuts.get()};
  }
};

// Creates this operating system's backends.
OwnedServices create_services();

}  // namespace murmurly::platform
