#pragma once
// The other side of the X display in the shortcut and typing tests: a second
// X client, the user's keyboard (xdotool) and an application to type into.
#include <sys/types.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/result.h"
#include "fixtures/desktop_input.h"
#include "platform/linux/x11/x11_display.h"

namespace murmurly::testing {

inline constexpr const char* kNeedsDisplay = "needs an X display with a window manager (scripts/with-test-env.sh)";

bool have_display();

// Sets or removes an environment variable for the life of the guard.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

// Another program on the same display.
class OtherClient {
 public:
  static Result<OtherClient> connect();

  // Grabs the key typing `keysym` with exactly `modifiers`, as a program
  // with its own global shortcut would; fails with the X error.
  Status grab(xcb_keysym_t keysym, std::uint16_t modifiers);
  // The modifier and lock state of the keyboard right now.
  std::uint16_t modifier_state();
  Result<platform::x11::KeyboardMapping> keyboard_mapping();
  // How many times the keyboard mapping changed since the last call: every X
  // client is told about, and reloads, each change.
  int mapping_changes();

 private:
  explicit OtherClient(platform::x11::Display display) : display_(std::move(display)) {}
  platform::x11::Display display_;
};

}  // namespace murmurly::testing
