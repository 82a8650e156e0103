#include "platform/services.h"

#include "platform/linux/pulse_audio.h"
#include "platform/linux/secret_keystore.h"
#include "platform/linux/x11_hotkeys.h"
#include "platform/linux/x11_injector.h"

namespace murmurly::platform {

OwnedServices create_services() {
  OwnedServices services;
  services.audio = create_pulse_audio_backend();
  services.keys = std::make_shared<SecretKeyStore>();
  // Both connect to the display on first use: without X11 only they fail.
  services.injector = std::make_shared<X11TextInjector>();
  services.hotkeys = std::make_shared<X11HotkeyService>();
  return services;
}

}  // namespace murmurly::platform
