#pragma once
// Typing on Wayland through a virtual keyboard (zwp_virtual_keyboard_v1), the
// protocol of the wlroots family of compositors (sway, Hyprland, river,
// labwc). Its keymap holds exactly the characters being typed, so any text
// types the same whatever the user's layout; the keymap belongs to the
// virtual keyboard alone, so the user's own keyboard keeps its layout.
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/injector.h"
#include "platform/linux/wayland/wayland_keymap.h"

struct wl_display;
struct wl_registry;
struct wl_seat;
struct zwp_virtual_keyboard_manager_v1;
struct zwp_virtual_keyboard_v1;

namespace murmurly::platform {

class VirtualKeyboardInjector final : public TextInjector {
 public:
  // Connects on first use to the compositor named by WAYLAND_DISPLAY.
  VirtualKeyboardInjector() = default;
  ~VirtualKeyboardInjector() override;
  VirtualKeyboardInjector(const VirtualKeyboardInjector&) = delete;
  VirtualKeyboardInjector& operator=(const VirtualKeyboardInjector&) = delete;

  Status begin_text(std::string_view utf8) override;
  Status type_text(std::string_view utf8) override;
  Status end_text() override;
  Status press_paste_keys(PasteKeys keys) override;
  TypingStatus typing_status() override;

  // Whether the compositor offers virtual keyboards; connects if needed.
  Status available();

  // What the registry of the compositor offers, for the connection's set-up.
  struct Globals {
    wl_seat* seat = nullptr;
    zwp_virtual_keyboard_manager_v1* manager = nullptr;
  };

 private:
  Status connect();
  void disconnect();
  Status upload(const wayland::TypingKeymap& keymap);
  Status prepare_keymap(const std::vector<char32_t>& characters);
  Status settle();

  std::mutex mutex_;
  wl_display* display_ = nullptr;
  wl_registry* registry_ = nullptr;
  Globals globals_;
  zwp_virtual_keyboard_v1* keyboard_ = nullptr;
  std::optional<wayland::TypingKeymap> keymap_;
  bool text_started_ = false;
};

}  // namespace murmurly::platform
