#pragma once
// Recognition of a recording with the times of what was said: whisper.cpp's
// segments with their start and end, and each word's from the times of its
// tokens. Files are recognised this way (subtitles need the times); the
// dictation has no use for them.
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "runtime/app_handle.h"

namespace murmurly::engine_local {

// Times are in milliseconds from the start of the samples recognised.
struct TimedWord {
  std::string text;  // without the space before it; punctuation stays with its word
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  bool operator==(const TimedWord&) const = default;
};

struct TimedSegment {
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  std::string text;  // as whisper.cpp gives it, trimmed
  std::vector<TimedWord> words;
  bool operator==(const TimedSegment&) const = default;
};

struct TimedRecognition {
  std::vector<TimedSegment> segments;
  std::optional<std::string> language;  // the language decoded in, when known
};

struct TimedOptions {
  // Text the decoder reads as what came before (engines/piece_text.h).
  std::string prompt;
  // Set while the recognition runs: it stops at the next step and fails
  // with kRecognitionAbandoned.
  const std::atomic<bool>* abandon = nullptr;
  // 0 to 100 as whisper.cpp works through the samples; called on the
  // recognising thread.
  std::function<void(int percent)> progress;
};

// The named model's recognition of `samples` (16 kHz mono) with the times
// of its segments and words, on a state of its own: a dictation running
// meanwhile keeps the model's kept state. `language`: none detects it.
// Blocking; the threads whisper.cpp starts inherit the caller's priority.
Result<TimedRecognition> recognise_with_times(const AppHandle& app, std::span<const float> samples,
                                              std::string_view model_name, std::optional<std::string> language,
                                              const TimedOptions& options);

// The words of a segment from its tokens' texts and times: a token that
// begins with a space begins a word, any other joins the word before.
struct TimedToken {
  std::string text;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
};
std::vector<TimedWord> words_of(const std::vector<TimedToken>& tokens);

}  // namespace murmurly::engine_local
