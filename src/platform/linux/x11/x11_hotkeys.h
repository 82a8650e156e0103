#pragma once
// Global shortcuts on X11: a passive key grab on the root window for each
// shortcut, watched by a thread of its own on a connection of its own.
#include <xcb/xcb.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/hotkey.h"
#include "platform/linux/x11/x11_display.h"

namespace murmurly::platform {

class X11HotkeyService final : public HotkeyService {
 public:
  // Connects on the first registration, so a process without a display
  // starts normally and only registering fails.
  X11HotkeyService() = default;
  ~X11HotkeyService() override;
  X11HotkeyService(const X11HotkeyService&) = delete;
  X11HotkeyService& operator=(const X11HotkeyService&) = delete;

  Status register_shortcut(const hotkey::Shortcut& shortcut, Handler handler) override;
  Status unregister_shortcut(const hotkey::Shortcut& shortcut) override;
  void shut_down() override;

 private:
  struct Grab {
    hotkey::Shortcut shortcut;
    xcb_keycode_t keycode = 0;
    std::uint16_t modifiers = 0;
    std::shared_ptr<const Handler> handler;
    bool held = false;
  };

  Status connect();
  void disconnect();
  Status grab(const Grab& grab);
  void ungrab(const Grab& grab);
  std::vector<std::uint16_t> lock_variants(std::uint16_t modifiers) const;

  void listen(xcb_connection_t* connection);
  void on_key(bool press, xcb_keycode_t keycode, std::uint16_t state);

  // Serialises registration, connection and shutdown; the listener never takes it.
  std::mutex registration_mutex_;
  std::optional<x11::Display> display_;
  xcb_window_t wake_window_ = XCB_NONE;
  std::uint16_t lock_modifiers_ = 0;  // Caps Lock and Num Lock: any state of them is accepted
  std::thread listener_;
  std::atomic<bool> stopping_ = false;
  bool shut_down_ = false;

  // Guards the grabs, shared with the listener.
  std::mutex grabs_mutex_;
  std::vector<Grab> grabs_;
};

}  // namespace murmurly::platform
