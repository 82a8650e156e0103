#include "platform/linux/wayland/wayland_keymap.h"

#include <algorithm>

#include <fmt/format.h>

#include "platform/linux/typed_characters.h"

namespace murmurly::platform::wayland {

namespace {

// Return typed as a carriage return and as a line feed both reach the same key.
char32_t typed_as(char32_t c) { return c == U'\r' ? U'\n' : c; }

std::string keymap_text(const std::vector<char32_t>& characters) {
  std::string keycodes;
  std::string symbols;
  for (std::size_t i = 0; i < characters.size(); ++i) {
    const auto code = kFirstKeycode + i;
    keycodes += fmt::format("    <C{}> = {};\n", code, code);
    // Keysyms as numbers: no name table of any parser is needed.
    symbols += fmt::format("    key <C{}> {{ [ 0x{:x} ] }};\n", code, keysym_for(characters[i]));
  }
  // Only the one-level key type: every key has one level, so the state of
  // Shift, Ctrl or a locked Caps Lock cannot pick another symbol.
  return fmt::format(
      "xkb_keymap {{\n"
      "  xkb_keycodes \"murmurly\" {{\n"
      "    minimum = 8;\n"
      "    maximum = {};\n"
      "{}"
      "  }};\n"
      "  xkb_types \"murmurly\" {{\n"
      "    type \"ONE_LEVEL\" {{\n"
      "      modifiers = none;\n"
      "      level_name[Level1] = \"Any\";\n"
      "    }};\n"
      "  }};\n"
      "  xkb_compatibility \"murmurly\" {{\n"
      "  }};\n"
      "  xkb_symbols \"murmurly\" {{\n"
      "{}"
      "  }};\n"
      "}};\n",
      kLastKeycode, keycodes, symbols);
}

}  // namespace

TypingKeymap::TypingKeymap(std::vector<char32_t> characters) : characters_(std::move(characters)) {
  std::ranges::transform(characters_, characters_.begin(), typed_as);
  characters_ = distinct_characters(characters_);
  if (characters_.size() > kKeymapCapacity) characters_.resize(kKeymapCapacity);
  text_ = keymap_text(characters_);
}

std::optional<std::uint32_t> TypingKeymap::key_for(char32_t c) const {
  auto found = std::ranges::find(characters_, typed_as(c));
  if (found == characters_.end()) return std::nullopt;
  return kFirstKeycode - 8 + static_cast<std::uint32_t>(found - characters_.begin());
}

bool TypingKeymap::has_all(std::span<const char32_t> characters) const {
  return std::ranges::all_of(characters, [this](char32_t c) { return key_for(c).has_value(); });
}

std::vector<char32_t> distinct_characters(std::span<const char32_t> text) {
  std::vector<char32_t> distinct;
  for (char32_t c : text) {
    if (std::ranges::find(distinct, c) == distinct.end()) distinct.push_back(c);
  }
  return distinct;
}

}  // namespace murmurly::platform::wayland
