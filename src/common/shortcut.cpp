#include "common/shortcut.h"

#include <utility>

#include <fmt/format.h>

namespace murmurly::hotkey {

std::string describe(const Key& key) {
  switch (key.kind) {
    case Key::Kind::letter:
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
  return "?";
}

std::string describe(const Shortcut& shortcut) {
  std::string text;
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

}  // namespace murmurly::hotkey
