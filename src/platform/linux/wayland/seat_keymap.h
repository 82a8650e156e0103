#pragma once
// The user's keyboard layout as the Wayland compositor hands it to every
// client with a keyboard, for keys that must be pressed by their place on the
// keyboard (the paste shortcut through the remote-desktop portal): a keysym
// the active layout lacks is dropped by the desktop, and a fixed key code is
// another letter on another layout.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "common/result.h"

namespace murmurly::platform::wayland {

// The compositor's keymap (XKB text format) on WAYLAND_DISPLAY; fails
// without a display, or a seat with a keyboard, within `patience`.
Result<std::string> read_seat_keymap(std::chrono::milliseconds patience = std::chrono::milliseconds(2000));

// The evdev code of a key that gives `keysym` on the first level of its
// layout group `group`, or failing that of any group (the desktop then still
// reads the shortcut by its Latin letter, as toolkits do for layouts without
// Latin letters); none when no key gives it.
std::optional<std::uint32_t> evdev_code_for(const std::string& keymap, std::uint32_t keysym, std::uint32_t group = 0);

}  // namespace murmurly::platform::wayland
