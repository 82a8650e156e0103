#pragma once
// Tells speech from everything else in 16 kHz audio, one window of 32 ms at
// a time, with whisper.cpp's voice activity detector: the Silero network, a
// small recurrent model trained to hear voices, not loudness, so that it
// holds in a noisy room. Its weights ship in a file of their own
// (`silero-vad-v5.bin`), converted at build time and installed beside the
// core module; where the file is missing there is no detector, and callers
// go on without one.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/result.h"

struct whisper_vad_context;

namespace murmurly::speech {

// Samples per probability: 32 ms at 16 kHz.
inline constexpr std::size_t kWindowSamples = 512;

// The detector's model file: the one MURMURLY_SPEECH_DETECTOR names (set but
// empty: none), else the one beside the core module, else the build tree's.
// None when the file is not there.
std::optional<std::filesystem::path> detector_file();

class SpeechDetector {
 public:
  static Result<SpeechDetector> open(const std::filesystem::path& file);

  // The speech probability (0 to 1) of every window completed by `samples`,
  // the network's memory carried on from the windows before. Fewer than a
  // window's samples left over wait for the next call.
  Result<std::vector<float>> feed(std::span<const float> samples);

  // Forgets the memory and the samples left over: the next window starts a
  // new recording.
  void reset();

 private:
  struct Free {
    void operator()(whisper_vad_context* context) const;
  };
  explicit SpeechDetector(whisper_vad_context* context) : context_(context) {}

  std::unique_ptr<whisper_vad_context, Free> context_;
  std::vector<float> left_over_;
};

// The probabilities of the whole windows of a recording, from a fresh memory.
Result<std::vector<float>> speech_probabilities(SpeechDetector& detector, std::span<const float> samples);

}  // namespace murmurly::speech
