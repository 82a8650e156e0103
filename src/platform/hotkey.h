#pragma once
// The system-wide keyboard shortcut service: while a shortcut is registered,
// its presses and releases reach the handler whichever application has focus.
#include <functional>
#include <string>

#include "common/result.h"
#include "common/shortcut.h"

namespace murmurly::platform {

enum class KeyState { pressed, released };

class HotkeyService {
 public:
  // Called on the service's own thread, once per press and once per release;
  // holding the keys down reports one press, not a stream of them.
  using Handler = std::function<void(KeyState)>;

  virtual ~HotkeyService() = default;

  // Fails with a readable text when the combination cannot be had, e.g.
  // because another application holds it or there is no display.
  virtual Status register_shortcut(const hotkey::Shortcut& shortcut, Handler handler) = 0;
  virtual Status unregister_shortcut(const hotkey::Shortcut& shortcut) = 0;

  // The desktop's own words for the keys of the registered shortcut, where
  // the desktop binds it (a desktop portal may keep keys of its choosing);
  // empty where the shortcut is exactly the one asked for.
  virtual std::string trigger_description() { return {}; }

  // Why the registered shortcut cannot fire although the desktop took it:
  // the desktop bound no keys to it (they may belong to another shortcut).
  // Empty while it can fire, and where the service cannot tell.
  virtual std::string unbound_reason() { return {}; }

  // `changed` runs, on the service's own thread, whenever what the two above
  // say changes while a shortcut is registered: the user gave it keys in the
  // desktop's settings, or took them away. Replaces the one given before;
  // none runs after shut_down().
  virtual void watch_binding(std::function<void()> changed) { (void)changed; }

  // False where the desktop gives applications no global shortcut at all,
  // as far as the last registration found: no combination would register.
  virtual bool offers_shortcuts() { return true; }

  // Releases every shortcut and refuses new ones; no handler runs any more
  // once this has returned. For the owner's shutdown, before what the
  // handlers use is gone.
  virtual void shut_down() = 0;
};

}  // namespace murmurly::platform
