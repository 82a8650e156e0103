/*
 * Converts shortcut keys to text and back. One pair of functions spells a key or a whole shortcut
 * for people, the other maps a key to its keysym name and such a name to a key. The two spellings
 * differ, as in "Enter" against "Return", so only the output of keysym_name is meant to be read
 * back by key_of_keysym_name. The functions keep no state, and a new Key::Kind needs an entry in
 * both switches and, if it is a named key, in the lookup table.
 */
#include "common/shortcut.h"

#include <cctype>
#include <cstdint>
#include <utility>

#include <fmt/format.h>

namespace murmurly::hotkey {

std::string describe(const Key& key) {
  switch (key.kind) {
    case Key::Kind::letter:
      // Letters are stored in lower case and shown in upper case: 'k' is 107, and 107 - 97 + 65 =
      // 75 is 'K'.
      return std::string(1, static_cast<char>(key.value - 'a' + 'A'));
    case Key::Kind::digit:
      return std::string(1, static_cast<char>(key.value));
    case Key::Kind::function:
      return fmt::format("F{}", key.value);
    case Key::Kind::space:
      return "Space";
    case Key::Kind::enter:
      return "Enter";
    case Key::Kind::tab:
      return "Tab";
    case Key::Kind::escape:
      return "Esc";
    case Key::Kind::slash:
      return "/";
    case Key::Kind::backslash:
      return "\\";
    case Key::Kind::backquote:
      return "`";
  }
  // Reached only by a kind outside the enumerators; the switch has no default case.
  return "?";
}

std::string describe(const Shortcut& shortcut) {
  std::string text;
  // The table order fixes the spelling: with all four modifiers set, K becomes
  // "Super+Ctrl+Alt+Shift+K".
  const std::pair<bool, const char*> names[] = {
      {shortcut.modifiers.command, "Super+"},
      {shortcut.modifiers.control, "Ctrl+"},
      {shortcut.modifiers.option, "Alt+"},
      {shortcut.modifiers.shift, "Shift+"},
  };
  for (const auto& [on, name] : names) {
    if (on) text += name;
  }
  return text + describe(shortcut.key);
}

std::string keysym_name(const Key& key) {
  switch (key.kind) {
    case Key::Kind::letter:
    case Key::Kind::digit:
      return std::string(1, static_cast<char>(key.value));
    case Key::Kind::function:
      return fmt::format("F{}", key.value);
    case Key::Kind::space:
      return "space";
    case Key::Kind::enter:
      return "Return";
    case Key::Kind::tab:
      return "Tab";
    case Key::Kind::escape:
      return "Escape";
    case Key::Kind::slash:
      return "slash";
    case Key::Kind::backslash:
      return "backslash";
    case Key::Kind::backquote:
      return "grave";
  }
  return "space";
}

std::optional<Key> key_of_keysym_name(std::string_view name) {
  std::string lower;
  // The cast to unsigned char matters because std::tolower is undefined for negative values, which
  // bytes above 0x7F can be as plain char.
  for (char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower.size() == 1 && ((lower[0] >= 'a' && lower[0] <= 'z') || (lower[0] >= '0' && lower[0] <= '9'))) {
    // ASCII digits sort below letters, so comparing with '9' is enough to tell the two apart.
    return Key{lower[0] <= '9' ? Key::Kind::digit : Key::Kind::letter, static_cast<std::uint8_t>(lower[0])};
  }
  // A lone "f" was already taken as the letter above. With at most two digits the number cannot
  // exceed 99: "F12" gives 12, while "f0" and "f13" are refused.
  if (lower.size() >= 2 && lower.size() <= 3 && lower[0] == 'f') {
    int number = 0;
    for (char c : lower.substr(1)) {
      if (c < '0' || c > '9') return std::nullopt;
      number = number * 10 + (c - '0');
    }
    if (number >= 1 && number <= 12) return Key{Key::Kind::function, static_cast<std::uint8_t>(number)};
    return std::nullopt;
  }
  const std::pair<const char*, Key::Kind> named[] = {
      {"space", Key::Kind::space},   {"return", Key::Kind::enter}, {"tab", Key::Kind::tab},
      {"escape", Key::Kind::escape}, {"slash", Key::Kind::slash},  {"backslash", Key::Kind::backslash},
      {"grave", Key::Kind::backquote},
  };
  for (const auto& [word, kind] : named) {
    if (lower == word) return Key{kind, 0};
  }
  return std::nullopt;
}

}  // namespace murmurly::hotkey
