#pragma once
// Typing on X11 through the XTEST extension. Characters of the keyboard
// layout are typed on their own keys; every other character is lent an
// unused key code while it is being typed, and the keyboard mapping is put
// back when the text is done.
#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "platform/injector.h"
#include "platform/linux/x11/x11_display.h"

namespace murmurly::platform {

class X11TextInjector final : public TextInjector {
 public:
  // Connects on first use, so a process without a display starts normally
  // and only typing fails.
  X11TextInjector() = default;
  // On Xwayland the core keyboard mapping is that of whichever keyboard
  // pressed the last key, and the user's layout reaches only the Wayland
  // keyboard's: XTEST's keyboard may type other characters on the same keys.
  // Typing there first lets XTEST's keyboard press Shift, so that the mapping
  // read afterwards is the one its keys type with.
  struct OnXwayland {};
  explicit X11TextInjector(OnXwayland) : on_xwayland_(true) {}
  ~X11TextInjector() override;
  X11TextInjector(const X11TextInjector&) = delete;
  X11TextInjector& operator=(const X11TextInjector&) = delete;

  Status type_text(std::string_view utf8) override;
  Status end_text() override;
  Status press_paste_keys(PasteKeys keys) override;
  // XTEST where there is an X display; said once on standard error.
  TypingStatus typing_status() override;

  // Whether an application window of the X display holds the keyboard
  // focus. Under a Wayland compositor the display is Xwayland, whose focus
  // rests on a window only while an X11 application has the desktop's focus.
  bool focus_is_on_a_window();

 private:
  // A key code lent to a character. Every change of the keyboard mapping
  // makes every X client reload its keymap, so a lent code keeps its
  // character across the bursts of a text for as long as it is useful.
  struct Lent {
    xcb_keycode_t keycode = 0;
    xcb_keysym_t keysym = XCB_NO_SYMBOL;
    std::uint64_t last_used = 0;
  };

  Status connect();
  void make_xtest_keyboard_active();
  bool keyboard_is_plain(const x11::KeyboardMapping& mapping);
  Result<std::vector<xcb_keycode_t>> lend(std::span<const xcb_keysym_t> keysyms, std::vector<xcb_keycode_t>& free,
                                          std::uint8_t width);
  Status remap(std::span<const Lent> changes, std::uint8_t width);
  Status give_back_locked();
  void wait_until_target_has_read();
  std::optional<xcb_window_t> focused_client();
  bool answers_ping(xcb_window_t window);
  bool await_pong(std::uint32_t cookie, std::chrono::steady_clock::time_point deadline);

  // One burst at a time: the lent codes are shared by all texts.
  std::mutex mutex_;
  std::optional<x11::Display> display_;
  bool xkb_ = false;
  xcb_atom_t wm_protocols_ = XCB_ATOM_NONE;
  xcb_atom_t wm_state_ = XCB_ATOM_NONE;
  xcb_atom_t net_wm_ping_ = XCB_ATOM_NONE;
  std::uint32_t next_ping_ = 1;
  std::vector<Lent> lent_;
  std::uint64_t clock_ = 0;
  bool on_xwayland_ = false;
  bool xtest_keyboard_active_ = false;  // for the text being typed
  std::once_flag logged_;
};

}  // namespace murmurly::platform
