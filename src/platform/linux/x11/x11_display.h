#pragma once
// Plumbing shared by the X11 backends: a connection of their own to the X
// server (never the GUI toolkit's, whose error handling is process-wide) and
// the core keyboard mapping.
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace murmurly::platform::x11 {

// Replies, events and errors of XCB are malloc'ed by the library.
struct FreeWithFree {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, FreeWithFree>;

struct Disconnect {
  void operator()(xcb_connection_t* connection) const { xcb_disconnect(connection); }
};

struct Display {
  std::unique_ptr<xcb_connection_t, Disconnect> connection;
  xcb_window_t root = XCB_NONE;
  std::string name;

  xcb_connection_t* get() const { return connection.get(); }
  bool broken() const { return xcb_connection_has_error(connection.get()) != 0; }
};

// The display named by $DISPLAY. Error texts begin with `purpose`, e.g.
// "cannot type the text: no X11 display (DISPLAY is not set)".
Result<Display> open_display(std::string_view purpose);

bool has_extension(xcb_connection_t* connection, xcb_extension_t* extension);

xcb_atom_t intern_atom(xcb_connection_t* connection, std::string_view name);

// The core keyboard mapping: for every key code, `keysyms_per_keycode`
// keysyms (unshifted and shifted symbol of the first group first).
class KeyboardMapping {
 public:
  static Result<KeyboardMapping> read(xcb_connection_t* connection);

  xcb_keycode_t min_keycode() const { return min_keycode_; }
  xcb_keycode_t max_keycode() const { return max_keycode_; }
  std::uint8_t keysyms_per_keycode() const { return per_keycode_; }
  std::span<const xcb_keysym_t> row(xcb_keycode_t keycode) const;

  // The lowest key code that types `keysym` unshifted or shifted.
  std::optional<xcb_keycode_t> find(xcb_keysym_t keysym) const;
  // Key codes that type nothing at all, in ascending order.
  std::vector<xcb_keycode_t> unused_keycodes() const;

  bool operator==(const KeyboardMapping&) const = default;

 private:
  xcb_keycode_t min_keycode_ = 0;
  xcb_keycode_t max_keycode_ = 0;
  std::uint8_t per_keycode_ = 0;
  std::vector<xcb_keysym_t> keysyms_;
};

// The modifier bit (1 << index) that `keycode` sets, or 0.
std::uint16_t modifier_mask_of(xcb_connection_t* connection, xcb_keycode_t keycode);

}  // namespace murmurly::platform::x11
