#pragma once
// A global keyboard shortcut as the user writes it ("Alt+Space", "ctrl + shift + k"):
// a set of modifiers and exactly one key from a small, layout-independent list.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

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

// Pieces separated by "+", each trimmed of Unicode white space and compared
// with ASCII letters lower-cased; the order of the pieces does not matter and
// a later key replaces an earlier one. Fails with "unsupported key: {piece}"
// or "hotkey is missing a key".
Result<Shortcut> parse_shortcut(std::string_view text);

// A canonical spelling for messages, e.g. "Ctrl+Shift+K", "Super+Alt+F12".
std::string describe(const Shortcut& shortcut);
std::string describe(const Key& key);

// The key's XKB keysym name, as desktops name keys in their settings: "a",
// "7", "F5", "space", "Return", "Tab", "Escape", "slash", "backslash", "grave".
std::string keysym_name(const Key& key);
// The key of a keysym name, compared without regard to case; nothing for a
// key outside the grammar.
std::optional<Key> key_of_keysym_name(std::string_view name);

}  // namespace murmurly::hotkey
