#include "platform/linux/wayland/wayland_injector.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include <fmt/format.h>
#include <wayland-client.h>

#include "platform/linux/typed_characters.h"
#include "virtual-keyboard-unstable-v1-client-protocol.h"

namespace murmurly::platform {

namespace {

constexpr const char* kPurpose = "cannot type the text";
constexpr std::uint32_t kKeymapFormatXkbV1 = WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1;

void on_global(void* data, wl_registry* registry, std::uint32_t name, const char* interface, std::uint32_t) {
  auto* globals = static_cast<VirtualKeyboardInjector::Globals*>(data);
  if (!globals->seat && std::strcmp(interface, wl_seat_interface.name) == 0) {
    globals->seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
  } else if (!globals->manager && std::strcmp(interface, zwp_virtual_keyboard_manager_v1_interface.name) == 0) {
    globals->manager = static_cast<zwp_virtual_keyboard_manager_v1*>(
        wl_registry_bind(registry, name, &zwp_virtual_keyboard_manager_v1_interface, 1));
  }
}

void on_global_remove(void*, wl_registry*, std::uint32_t) {}

const wl_registry_listener kRegistryListener = {on_global, on_global_remove};

std::uint32_t now_ms() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint32_t>(now.tv_sec * 1000 + now.tv_nsec / 1000000);
}

std::string connection_error(wl_display* display) {
  const wl_interface* interface = nullptr;
  std::uint32_t object = 0;
  const std::uint32_t code = wl_display_get_protocol_error(display, &interface, &object);
  if (interface == &zwp_virtual_keyboard_manager_v1_interface &&
      code == ZWP_VIRTUAL_KEYBOARD_MANAGER_V1_ERROR_UNAUTHORIZED) {
    return fmt::format("{}: the Wayland compositor does not let this program use a virtual keyboard", kPurpose);
  }
  if (interface) {
    return fmt::format("{}: the Wayland compositor closed the connection ({} error {})", kPurpose, interface->name,
                       code);
  }
  return fmt::format("{}: the connection to the Wayland compositor was lost ({})", kPurpose,
                     std::strerror(wl_display_get_error(display)));
}

// The compositor maps the keymap from a file of ours; a memory file needs no
// folder to live in.
Result<int> keymap_file(const std::string& text) {
  const int fd = memfd_create("murmurly-keymap", MFD_CLOEXEC);
  if (fd < 0) return fail(fmt::format("{}: no file for the keymap ({})", kPurpose, std::strerror(errno)));
  const std::size_t size = text.size() + 1;  // with its terminating NUL, as the format wants
  std::size_t written = 0;
  while (written < size) {
    const ssize_t n = ::write(fd, text.c_str() + written, size - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int error = errno;
      ::close(fd);
      return fail(fmt::format("{}: the keymap could not be written ({})", kPurpose, std::strerror(error)));
    }
    written += static_cast<std::size_t>(n);
  }
  return fd;
}

}  // namespace

VirtualKeyboardInjector::~VirtualKeyboardInjector() {
  std::lock_guard lock(mutex_);
  disconnect();
}

TypingStatus VirtualKeyboardInjector::typing_status() {
  TypingStatus status;
  status.backend = kVirtualKeyboardBackend;
  return status;
}

Status VirtualKeyboardInjector::available() {
  std::lock_guard lock(mutex_);
  return connect();
}

Status VirtualKeyboardInjector::connect() {
  if (display_ && wl_display_get_error(display_) == 0) return {};
  disconnect();
  const char* name = std::getenv("WAYLAND_DISPLAY");
  if (!name || !*name) return fail(fmt::format("{}: no Wayland display (WAYLAND_DISPLAY is not set)", kPurpose));
  display_ = wl_display_connect(nullptr);
  if (!display_) return fail(fmt::format("{}: cannot connect to the Wayland display \"{}\"", kPurpose, name));
  registry_ = wl_display_get_registry(display_);
  wl_registry_add_listener(registry_, &kRegistryListener, &globals_);
  if (wl_display_roundtrip(display_) < 0) {
    auto error = connection_error(display_);
    disconnect();
    return fail(std::move(error));
  }
  if (!globals_.manager) {
    disconnect();
    return fail(fmt::format(
        "{}: this Wayland desktop offers no virtual keyboard to type with (zwp_virtual_keyboard_manager_v1)",
        kPurpose));
  }
  if (!globals_.seat) {
    disconnect();
    return fail(fmt::format("{}: the Wayland compositor has no seat with a keyboard", kPurpose));
  }
  keyboard_ = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(globals_.manager, globals_.seat);
  return settle();
}

void VirtualKeyboardInjector::disconnect() {
  if (!display_) return;
  if (keyboard_) zwp_virtual_keyboard_v1_destroy(keyboard_);
  if (globals_.manager) zwp_virtual_keyboard_manager_v1_destroy(globals_.manager);
  if (globals_.seat) wl_seat_destroy(globals_.seat);
  if (registry_) wl_registry_destroy(registry_);
  wl_display_flush(display_);
  wl_display_disconnect(display_);
  display_ = nullptr;
  registry_ = nullptr;
  keyboard_ = nullptr;
  globals_ = {};
  keymap_.reset();
  text_started_ = false;
}

// A round trip: the compositor has handled every request before it, and an
// error it raised has arrived.
Status VirtualKeyboardInjector::settle() {
  if (wl_display_roundtrip(display_) >= 0) return {};
  auto error = connection_error(display_);
  disconnect();
  return fail(std::move(error));
}

Status VirtualKeyboardInjector::upload(const wayland::TypingKeymap& keymap) {
  const int fd = TRY(keymap_file(keymap.text()));
  zwp_virtual_keyboard_v1_keymap(keyboard_, kKeymapFormatXkbV1, fd, static_cast<std::uint32_t>(keymap.text().size() + 1));
  ::close(fd);  // the request carries a copy of it
  // A keyboard's modifiers belong to it: with none of its own pressed, a
  // held physical Ctrl or Alt does not touch what it types.
  zwp_virtual_keyboard_v1_modifiers(keyboard_, 0, 0, 0, 0);
  return {};
}

// Every client compiles each new keymap (and a toolkit may rebuild its
// shortcut tables for it), so a text gets one keymap for all its characters
// where they fit, and a burst a new one only for characters it lacks.
//
// The keymap is also uploaded afresh at the start of every text: the
// compositor puts its own layout on a virtual keyboard whenever it
// configures its keyboards (a layout change, a reload of its settings), and
// keys typed then would give that layout's characters; the first key code of
// a keymap is Escape there, so the first character would vanish.
Status VirtualKeyboardInjector::prepare_keymap(const std::vector<char32_t>& characters) {
  if (text_started_ && keymap_ && keymap_->has_all(characters)) return {};
  std::vector<char32_t> wanted = text_started_ && keymap_ ? keymap_->characters() : std::vector<char32_t>{};
  wanted.insert(wanted.end(), characters.begin(), characters.end());
  wanted = wayland::distinct_characters(wanted);
  if (wanted.size() > wayland::kKeymapCapacity) wanted = wayland::distinct_characters(characters);
  keymap_.emplace(std::move(wanted));
  TRY(upload(*keymap_));
  text_started_ = true;
  return {};
}

Status VirtualKeyboardInjector::begin_text(std::string_view utf8) {
  const auto characters = TRY(decode_characters(utf8, kPurpose));
  if (characters.empty()) return {};
  std::lock_guard lock(mutex_);
  TRY(connect());
  text_started_ = false;
  const auto distinct = wayland::distinct_characters(characters);
  // A text with more distinct characters than a keymap holds gets its
  // keymaps burst by burst.
  if (distinct.size() > wayland::kKeymapCapacity) return {};
  return prepare_keymap(distinct);
}

Status VirtualKeyboardInjector::end_text() {
  std::lock_guard lock(mutex_);
  const bool typed = text_started_;
  text_started_ = false;
  // The compositor has taken every key, or says why not.
  return typed && display_ ? settle() : Status();
}

// The paste keys on a keymap of their own: "v" on its key, Control (and
// Shift) as this keyboard's modifiers, which are the same bits in every
// keymap. The next text uploads its own keymap again.
Status VirtualKeyboardInjector::press_paste_keys(PasteKeys keys) {
  constexpr std::uint32_t kShiftMask = 1;
  constexpr std::uint32_t kControlMask = 4;
  std::lock_guard lock(mutex_);
  TRY(connect());
  keymap_.emplace(std::vector<char32_t>{U'v'});
  TRY(upload(*keymap_));
  text_started_ = false;
  const std::uint32_t modifiers = kControlMask | (keys == PasteKeys::ctrl_shift_v ? kShiftMask : 0);
  const std::uint32_t key = *keymap_->key_for(U'v');
  const std::uint32_t time = now_ms();
  zwp_virtual_keyboard_v1_modifiers(keyboard_, modifiers, 0, 0, 0);
  zwp_virtual_keyboard_v1_key(keyboard_, time, key, WL_KEYBOARD_KEY_STATE_PRESSED);
  zwp_virtual_keyboard_v1_key(keyboard_, time, key, WL_KEYBOARD_KEY_STATE_RELEASED);
  zwp_virtual_keyboard_v1_modifiers(keyboard_, 0, 0, 0, 0);
  return settle();
}

Status VirtualKeyboardInjector::type_text(std::string_view utf8) {
  const auto characters = TRY(decode_characters(utf8, kPurpose));
  if (characters.empty()) return {};
  std::lock_guard lock(mutex_);
  TRY(connect());
  TRY(prepare_keymap(wayland::distinct_characters(characters)));

  for (char32_t c : characters) {
    const auto key = keymap_->key_for(c);
    if (!key) return fail(fmt::format("{}: a character has no key in the keymap", kPurpose));
    const std::uint32_t time = now_ms();
    zwp_virtual_keyboard_v1_key(keyboard_, time, *key, WL_KEYBOARD_KEY_STATE_PRESSED);
    zwp_virtual_keyboard_v1_key(keyboard_, time, *key, WL_KEYBOARD_KEY_STATE_RELEASED);
  }
  // Sent now; whether the compositor took them is known at the text's end.
  if (wl_display_flush(display_) < 0 && errno != EAGAIN) return settle();
  return {};
}

}  // namespace murmurly::platform
