#pragma once
// The platform backends a front end owns for the life of the process. A member
// is null where the facility does not exist on this machine; operations that
// need it then fail with a clear text.
#include <memory>

namespace murmurly::platform {

class AudioBackend;
class KeyStore;
class TextInjector;
class HotkeyService;
class CuePlayer;
class LoginStart;
class DesktopShortcuts;

struct OwnedServices {
  std::shared_ptr<AudioBackend> audio;
  std::shared_ptr<KeyStore> keys;
  std::shared_ptr<TextInjector> injector;
  std::shared_ptr<HotkeyService> hotkeys;
  std::shared_ptr<CuePlayer> cues;
  std::shared_ptr<LoginStart> login_start;
  std::shared_ptr<DesktopShortcuts> desktop_shortcuts;
};

// Creates this operating system's backends.
OwnedServices create_services();

}  // namespace murmurly::platform
