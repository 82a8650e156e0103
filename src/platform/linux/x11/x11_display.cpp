/*
 * Opens a connection to the X server, finds the root window of its screen, and answers small
 * questions about extensions, atoms and keys, mostly by blocking round trips.
 * KeyboardMapping::read copies the whole mapping into one flat table; row cuts out one key code's
 * part, and both searches go through row. The table is a snapshot: a layout change on the server
 * shows only in a new read.
 */
#include "platform/linux/x11/x11_display.h"

#include <algorithm>

#include <fmt/format.h>

namespace murmurly::platform::x11 {

Result<Display> open_display(std::string_view purpose) {
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name) return fail(fmt::format("{}: no X11 display (DISPLAY is not set)", purpose));

  int screen_number = 0;
  // xcb_connect never returns null; a failed attempt is a connection object in an error state, so
  // broken() has to be asked.
  Display display{std::unique_ptr<xcb_connection_t, Disconnect>(xcb_connect(name, &screen_number)), XCB_NONE, name};
  if (display.broken()) return fail(fmt::format("{}: cannot connect to the X11 display \"{}\"", purpose, name));

  auto screens = xcb_setup_roots_iterator(xcb_get_setup(display.get()));
  // A display name like ":0.1" gives screen_number 1, so one step along the list; rem reaches 0
  // past the last screen.
  for (int i = 0; i < screen_number && screens.rem > 0; ++i) xcb_screen_next(&screens);
  if (screens.rem == 0) return fail(fmt::format("{}: the X11 display \"{}\" has no screen {}", purpose, name, screen_number));
  display.root = screens.data->root;
  return display;
}

bool has_extension(xcb_connection_t* connection, xcb_extension_t* extension) {
  // The data belongs to the connection's cache and must not be freed, hence no Owned here.
  const xcb_query_extension_reply_t* data = xcb_get_extension_data(connection, extension);
  return data && data->present;
}

xcb_atom_t intern_atom(xcb_connection_t* connection, std::string_view name) {
  // The 0 makes the server create a missing atom, so XCB_ATOM_NONE comes back only when the
  // request failed.
  auto cookie = xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(name.size()), name.data());
  Owned<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(connection, cookie, nullptr));
  return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

Result<KeyboardMapping> KeyboardMapping::read(xcb_connection_t* connection) {
  const xcb_setup_t* setup = xcb_get_setup(connection);
  KeyboardMapping mapping;
  mapping.min_keycode_ = setup->min_keycode;
  mapping.max_keycode_ = setup->max_keycode;
  const auto count = static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1);
  auto cookie = xcb_get_keyboard_mapping(connection, setup->min_keycode, count);
  Owned<xcb_get_keyboard_mapping_reply_t> reply(xcb_get_keyboard_mapping_reply(connection, cookie, nullptr));
  if (!reply) return fail("cannot read the keyboard mapping of the X11 display");
  mapping.per_keycode_ = reply->keysyms_per_keycode;
  const xcb_keysym_t* keysyms = xcb_get_keyboard_mapping_keysyms(reply.get());
  const int length = xcb_get_keyboard_mapping_keysyms_length(reply.get());
  mapping.keysyms_.assign(keysyms, keysyms + length);
  // row relies on this size: 248 key codes with 7 keysyms each need 1736 entries.
  if (mapping.per_keycode_ == 0 || mapping.keysyms_.size() < std::size_t{count} * mapping.per_keycode_) {
    return fail("the X11 display sent a truncated keyboard mapping");
  }
  return mapping;
}

// With 7 keysyms per key code and a lowest code of 8, code 38 starts at entry (38 - 8) * 7 = 210.
// The span points into this mapping and must not outlive it.
std::span<const xcb_keysym_t> KeyboardMapping::row(xcb_keycode_t keycode) const {
  if (keycode < min_keycode_ || keycode > max_keycode_) return {};
  return std::span(keysyms_).subspan(static_cast<std::size_t>(keycode - min_keycode_) * per_keycode_, per_keycode_);
}

std::optional<xcb_keycode_t> KeyboardMapping::find(xcb_keysym_t keysym) const {
  // The counter is wider than a key code: at a maximum of 255 an 8-bit one would wrap to 0 and
  // loop forever.
  for (unsigned code = min_keycode_; code <= max_keycode_; ++code) {
    auto symbols = row(static_cast<xcb_keycode_t>(code)).first(std::min<std::size_t>(2, per_keycode_));
    if (std::ranges::find(symbols, keysym) != symbols.end()) return static_cast<xcb_keycode_t>(code);
  }
  return std::nullopt;
}

std::vector<xcb_keycode_t> KeyboardMapping::unused_keycodes() const {
  std::vector<xcb_keycode_t> unused;
  for (unsigned code = min_keycode_; code <= max_keycode_; ++code) {
    auto symbols = row(static_cast<xcb_keycode_t>(code));
    if (std::ranges::all_of(symbols, [](xcb_keysym_t s) { return s == XCB_NO_SYMBOL; })) {
      unused.push_back(static_cast<xcb_keycode_t>(code));
    }
  }
  return unused;
}

std::uint16_t modifier_mask_of(xcb_connection_t* connection, xcb_keycode_t keycode) {
  Owned<xcb_get_modifier_mapping_reply_t> reply(
      xcb_get_modifier_mapping_reply(connection, xcb_get_modifier_mapping(connection), nullptr));
  if (!reply) return 0;
  const xcb_keycode_t* keycodes = xcb_get_modifier_mapping_keycodes(reply.get());
  const int per_modifier = reply->keycodes_per_modifier;
  for (int modifier = 0; modifier < 8; ++modifier) {
    for (int i = 0; i < per_modifier; ++i) {
      // The reply holds eight rows, Shift first; a key in row 4 (Mod2) gives 1 << 4 = 16.
      if (keycodes[modifier * per_modifier + i] == keycode) return static_cast<std::uint16_t>(1u << modifier);
    }
  }
  return 0;
}

}  // namespace murmurly::platform::x11
