#pragma once
// The dictation state machine: start a capture, and on stop turn the recording
// into text with the configured engine, rewrite it with the dictionary, type
// it into the focused application, record it in the history, and keep the
// overlay and the pages informed at every step.
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "runtime/app_handle.h"
#include "common/json.h"
#include "common/result.h"

namespace murmurly {

struct CommandSpec;
struct DictEntry;
namespace live {
class LiveDictation;
}

namespace transcribe {

inline constexpr const char* kCaptureEvent = "capture";
inline constexpr float kSilenceThreshold = 0.001f;
inline constexpr const char* kSilenceText = "Microphone returned silence. Check your input device.";
inline constexpr const char* kAlreadyRunning = "capture already running";
inline constexpr const char* kNotRunning = "no capture running";
inline constexpr const char* kCloudModel = "whisper-large-v3";

struct CaptureEvent {
  std::string state;  // "recording", "transcribing", "complete", "error", "cancelled"
  std::optional<std::string> text;
  std::optional<std::string> error;
};

// A capture that has ended: 16 kHz mono samples, the time from start to
// stop, and the pieces already recognised while it recorded, if any.
struct Recording {
  std::vector<float> samples;
  std::int64_t duration_ms = 0;
  // Why the microphone stopped delivering before the stop, if it did.
  std::optional<std::string> interrupted;
  std::shared_ptr<live::LiveDictation> live;
};

// A recording that holds nothing but silence because the microphone stopped
// delivering (`why`) fails with this instead of the silence text.
std::string cut_off_text(const std::string& why);

Status start_capture(AppHandle& app);
// end_capture() and then run_transcription().
Result<std::string> stop_capture(AppHandle& app);
// Takes the running capture out and finishes it; the pages and the overlay
// are told that recognition begins.
Result<Recording> end_capture(AppHandle& app);
void cancel_capture(AppHandle& app);
// A fixed five-second test dictation.
Result<std::string> transcribe_now(AppHandle& app);

// The pipeline after the samples have been collected.
Result<std::string> run_transcription(AppHandle& app, Recording recording);
Result<std::string> run_transcription(AppHandle& app, std::vector<float> samples, std::int64_t duration_ms);

// The words the user wants written, for the recogniser to expect: the
// replacement texts of the enabled dictionary entries, the most recently
// changed first.
std::vector<std::string> glossary(std::vector<DictEntry> entries);

// True when no sample reaches the silence threshold in absolute value.
bool is_silent(std::span<const float> samples);

// "en" for English-only models ("ggml-base.en"), none for automatic detection.
std::optional<std::string> local_language(std::string_view model_name);

}  // namespace transcribe

template <>
struct JsonCodec<transcribe::CaptureEvent> {
  static Json write(const transcribe::CaptureEvent& event);
};

std::vector<CommandSpec> capture_commands();

}  // namespace murmurly
