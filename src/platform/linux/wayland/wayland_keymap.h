#pragma once
// The keymap a virtual keyboard types with: one key for each character of the
// text, whatever the user's own layout. Each character sits alone on the
// first level of its key, so no modifier is ever needed, and none changes it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace murmurly::platform::wayland {

// Key codes as a keymap names them: 8 more than the codes of key events.
inline constexpr std::uint32_t kFirstKeycode = 9;
inline constexpr std::uint32_t kLastKeycode = 255;  // what X11-compatible clients can take
inline constexpr std::size_t kKeymapCapacity = kLastKeycode - kFirstKeycode + 1;

class TypingKeymap {
 public:
  // At most kKeymapCapacity characters, each once; Return and Tab for "\n"
  // and "\t" (see keysym_for).
  explicit TypingKeymap(std::vector<char32_t> characters);

  // The keymap in the XKB text format, self-contained: it includes nothing,
  // so the compositor and every client compile it the same way.
  const std::string& text() const { return text_; }
  // The code of the key event that types `c`; none when it has no key here.
  std::optional<std::uint32_t> key_for(char32_t c) const;
  bool has_all(std::span<const char32_t> characters) const;
  const std::vector<char32_t>& characters() const { return characters_; }

 private:
  std::vector<char32_t> characters_;
  std::string text_;
};

// The distinct characters of `text` in order of first appearance.
std::vector<char32_t> distinct_characters(std::span<const char32_t> text);

}  // namespace murmurly::platform::wayland
