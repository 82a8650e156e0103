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
#include "platform/linux/x11_display.h"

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

// Runs xdotool with the arguments; fails with its error output.
Status xdotool(const std::vector<std::string>& args);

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

// A GTK window with a focused text view; every change of its text is
// written to a file, which the test reads back.
class TypingTarget {
 public:
  static Result<std::unique_ptr<TypingTarget>> start(const std::filesystem::path& file);
  ~TypingTarget();
  TypingTarget(const TypingTarget&) = delete;
  TypingTarget& operator=(const TypingTarget&) = delete;

  std::string text() const;
  // Waits until the text is `expected`; false if it never became that.
  bool shows(const std::string& expected, std::chrono::milliseconds patience = std::chrono::seconds(10)) const;

 private:
  TypingTarget(pid_t pid, std::filesystem::path file) : pid_(pid), file_(std::move(file)) {}
  pid_t pid_;
  std::filesystem::path file_;
};

template <class Check>
bool eventually(Check check, std::chrono::milliseconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (!check()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace murmurly::testing
