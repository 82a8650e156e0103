#pragma once
// A global keyboard shortcut as a value: a set of modifiers and exactly one
// key from a small, layout-independent list. The shortcut services of the
// platform take it as it is; reading it from what the user writes is the
// hotkey subsystem's (hotkey/shortcut.h).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace murmurly::hotkey {

struct Modifiers {
  bool option = false;   // Alt
  bool control = false;
  bool shift = false;
  bool command = false;  // Super / Windows key

  bool operator==(const Modifiers&) const = default;
};

struct Key {
  enum class Kind : std::uint8_t { letter, digit, function, space, enter, tab, escape, slash, backslash, backquote };

  Kind kind = Kind::space;
  // 'a'..'z' for a letter, '0'..'9' for a digit, 1..12 for a function key.
  std::uint8_t value = 0;

  bool operator==(const Key&) const = default;
};

struct Shortcut {
  Modifiers modifiers;
  Key key;

  bool operator==(const Shortcut&) const = default;
};

// A canonical spelling for messages, e.g. "Ctrl+Shift+K", "Super+Alt+F12".
std::string describe(const Shortcut& shortcut);
std::string describe(const Key& key);

// The key's XKB keysym name, as desktops name keys in their settings: "a",
// "7", "F5", "space", "Return", "Tab", "Escape", "slash", "backslash", "grave".
std::string keysym_name(const Key& key);
// The key of a keysym name, compared without regard to case; nothing for a
// key outside the list.
std::optional<Key> key_of_keysym_name(std::string_view name);

}  // namespace murmurly::hotkey
