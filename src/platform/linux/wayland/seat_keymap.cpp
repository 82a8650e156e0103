/*
 * Reads the compositor's keymap over a short-lived Wayland connection and searches such a text for
 * the key that gives a keysym. The listeners run inside the round trips of the calling thread and
 * leave their results in one Reading on its stack. Each step waits for the one before: registry,
 * seat, keyboard capability, keyboard, keymap. The search needs no connection: it compiles the
 * text with xkbcommon and walks its keys.
 */
#include "platform/linux/wayland/seat_keymap.h"

#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

namespace murmurly::platform::wayland {

namespace {

constexpr const char* kPurpose = "cannot read the keyboard layout";
constexpr std::uint32_t kEvdevOffset = 8;  // XKB key codes are evdev codes + 8

struct Reading {
  wl_seat* seat = nullptr;
  wl_keyboard* keyboard = nullptr;
  // Empty until an XKB keymap has been mapped, which is what the last wait tests.
  std::optional<std::string> keymap;
  bool has_keyboard = false;
};

void on_global(void* data, wl_registry* registry, std::uint32_t name, const char* interface, std::uint32_t) {
  auto* reading = static_cast<Reading*>(data);
  // The first seat announced is used and later ones are ignored. Binding at version 1 also limits
  // the keyboard made from it to version 1.
  if (!reading->seat && std::strcmp(interface, wl_seat_interface.name) == 0) {
    reading->seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
  }
}
void on_global_remove(void*, wl_registry*, std::uint32_t) {}
const wl_registry_listener kRegistryListener = {on_global, on_global_remove};

void on_capabilities(void* data, wl_seat*, std::uint32_t capabilities) {
  static_cast<Reading*>(data)->has_keyboard = capabilities & WL_SEAT_CAPABILITY_KEYBOARD;
}
void on_seat_name(void*, wl_seat*, const char*) {}
const wl_seat_listener kSeatListener = {on_capabilities, on_seat_name};

void on_keymap(void* data, wl_keyboard*, std::uint32_t format, std::int32_t fd, std::uint32_t size) {
  auto* reading = static_cast<Reading*>(data);
  // Another format or a failed mapping leaves `keymap` empty, so the wait goes on until its
  // deadline.
  if (format == WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1 && size > 0) {
    void* mapped = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (mapped != MAP_FAILED) {
      // The text ends with a NUL that is part of `size`.
      reading->keymap = std::string(static_cast<const char*>(mapped), strnlen(static_cast<const char*>(mapped), size));
      munmap(mapped, size);
    }
  }
  // The descriptor belongs to the receiver of the event, so it is closed for every format, even
  // one not read.
  close(fd);
}
void on_enter(void*, wl_keyboard*, std::uint32_t, wl_surface*, wl_array*) {}
void on_leave(void*, wl_keyboard*, std::uint32_t, wl_surface*) {}
void on_key(void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {}
void on_modifiers(void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {}
// The last slot is the repeat event, which a version 1 keyboard is never sent.
const wl_keyboard_listener kKeyboardListener = {on_keymap, on_enter, on_leave, on_key, on_modifiers, nullptr};

struct DisplayClose {
  void operator()(wl_display* display) const { wl_display_disconnect(display); }
};

// Dispatches until `done` or the patience runs out.
template <class Done>
bool dispatch_until(wl_display* display, std::chrono::steady_clock::time_point deadline, Done done) {
  // The deadline is checked between round trips, so even a patience of 0 gets one. The poll sleeps
  // until the compositor sends something, at most 50 ms: with 2000 ms left it waits up to 50, with
  // 30 left up to 30.
  while (!done()) {
    if (wl_display_roundtrip(display) < 0) return false;
    if (done()) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd ready{wl_display_get_fd(display), POLLIN, 0};
    poll(&ready, 1, static_cast<int>(std::min<long long>(left.count(), 50)));
  }
  return true;
}

}  // namespace

Result<std::string> read_seat_keymap(std::chrono::milliseconds patience) {
  std::unique_ptr<wl_display, DisplayClose> display(wl_display_connect(nullptr));
  if (!display) return fail(std::string(kPurpose) + ": no Wayland display");
  // Both waits below share this deadline: if the keyboard takes 1500 of 2000 ms, the keymap has
  // 500 left.
  const auto deadline = std::chrono::steady_clock::now() + patience;
  Reading reading;
  wl_registry* registry = wl_display_get_registry(display.get());
  wl_registry_add_listener(registry, &kRegistryListener, &reading);
  if (wl_display_roundtrip(display.get()) < 0 || !reading.seat) {
    return fail(std::string(kPurpose) + ": the compositor offers no seat");
  }
  wl_seat_add_listener(reading.seat, &kSeatListener, &reading);
  if (!dispatch_until(display.get(), deadline, [&] { return reading.has_keyboard; })) {
    return fail(std::string(kPurpose) + ": the desktop has no keyboard");
  }
  // Asking a seat that lacks the keyboard capability for a keyboard is a protocol error, hence the
  // wait above.
  reading.keyboard = wl_seat_get_keyboard(reading.seat);
  wl_keyboard_add_listener(reading.keyboard, &kKeyboardListener, &reading);
  const bool read = dispatch_until(display.get(), deadline, [&] { return reading.keymap.has_value(); });
  // Released whether or not the keymap came, while the connection they belong to is still open.
  wl_keyboard_destroy(reading.keyboard);
  wl_seat_destroy(reading.seat);
  wl_registry_destroy(registry);
  if (!read) return fail(std::string(kPurpose) + ": the compositor sent no keymap");
  return std::move(*reading.keymap);
}

std::optional<std::uint32_t> evdev_code_for(const std::string& keymap_text, std::uint32_t keysym, std::uint32_t group) {
  std::unique_ptr<xkb_context, decltype(&xkb_context_unref)> context(xkb_context_new(XKB_CONTEXT_NO_DEFAULT_INCLUDES),
                                                                     xkb_context_unref);
  if (!context) return std::nullopt;
  std::unique_ptr<xkb_keymap, decltype(&xkb_keymap_unref)> keymap(
      xkb_keymap_new_from_string(context.get(), keymap_text.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1,
                                 XKB_KEYMAP_COMPILE_NO_FLAGS),
      xkb_keymap_unref);
  if (!keymap) return std::nullopt;
  const auto find_in = [&](xkb_layout_index_t layout) -> std::optional<std::uint32_t> {
    for (xkb_keycode_t key = xkb_keymap_min_keycode(keymap.get()); key <= xkb_keymap_max_keycode(keymap.get()); ++key) {
      // A key may have fewer layouts than the keymap. xkbcommon would bring a layout out of range
      // back into range and report symbols of another one, so such a key is skipped.
      if (layout >= xkb_keymap_num_layouts_for_key(keymap.get(), key)) continue;
      const xkb_keysym_t* syms = nullptr;
      const int count = xkb_keymap_key_get_syms_by_level(keymap.get(), key, layout, 0, &syms);
      for (int i = 0; i < count; ++i) {
        // XKB key 55 becomes evdev code 47; a key below 8 would wrap around in the unsigned
        // subtraction. With several matching keys the lowest code wins.
        if (syms[i] == keysym && key >= kEvdevOffset) return key - kEvdevOffset;
      }
    }
    return std::nullopt;
  };
  const xkb_layout_index_t layouts = xkb_keymap_num_layouts(keymap.get());
  if (group < layouts) {
    if (auto found = find_in(group)) return found;
  }
  // Reached also when `group` is beyond the keymap's layouts; then every layout is tried, in
  // order.
  for (xkb_layout_index_t layout = 0; layout < layouts; ++layout) {
    if (layout == group) continue;
    if (auto found = find_in(layout)) return found;
  }
  return std::nullopt;
}

}  // namespace murmurly::platform::wayland
