#pragma once
// The user's side of a dictation on the test desktop: the keyboard (xdotool),
// the voice (espeak-ng played into the virtual microphone) and the
// application being dictated into (a window with a text field whose whole
// text the test can read back).
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/result.h"

namespace murmurly::testing {

// Runs xdotool with the arguments; fails with its error output.
Status xdotool(const std::vector<std::string>& args);

// Speaks `text` into the virtual microphone; returns when it has been heard.
Status speak(const std::string& text);

// A running murmurly-typing-target with the keyboard focus.
class TypingWindow {
 public:
  // Starts it, writing its text to `file`, and waits until it has the focus.
  static Result<std::unique_ptr<TypingWindow>> open(const std::filesystem::path& file);
  ~TypingWindow();
  TypingWindow(const TypingWindow&) = delete;
  TypingWindow& operator=(const TypingWindow&) = delete;

  // The window title, unique to this process.
  const std::string& title() const { return title_; }
  std::string text() const;
  // Waits until the text is `expected`; false if it never became that.
  bool shows(const std::string& expected, std::chrono::milliseconds patience = std::chrono::seconds(15)) const;

 private:
  TypingWindow(pid_t pid, std::filesystem::path file)
      : pid_(pid), file_(std::move(file)), title_("Murmurly typing target " + std::to_string(pid)) {}
  pid_t pid_;
  std::filesystem::path file_;
  std::string title_;
};

}  // namespace murmurly::testing
