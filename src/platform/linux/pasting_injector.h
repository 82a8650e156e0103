#pragma once
// Typing, and pasting through the clipboard where typing cannot reach a
// character: wraps the session's way of typing, presses the paste keys
// through it, and keeps the clipboard's earlier content for the user. It
// also says how the last text went in, for Settings.
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/clipboard.h"
#include "platform/injector.h"

namespace murmurly::platform {

class PastingInjector final : public TextInjector {
 public:
  // `clipboard` may be null where the session has none: pasting then fails
  // with a clear text and typing goes on as before.
  PastingInjector(std::shared_ptr<TextInjector> typist, std::shared_ptr<Clipboard> clipboard);

  Status begin_text(std::string_view utf8) override;
  Status type_text(std::string_view utf8) override;
  Status end_text() override;
  bool types_any_character() override;
  Status paste_text(std::string_view utf8, PasteKeys keys) override;
  Status press_paste_keys(PasteKeys keys) override;
  TypingStatus typing_status() override;
  Status ask_permission() override;
  void stop_by(std::chrono::steady_clock::time_point deadline) override;

 private:
  void record(const char* insert, std::optional<bool> restored);

  std::shared_ptr<TextInjector> typist_;
  std::shared_ptr<Clipboard> clipboard_;
  std::mutex mutex_;
  std::string last_insert_;
  std::optional<bool> clipboard_restored_;
};

}  // namespace murmurly::platform
