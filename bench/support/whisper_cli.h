#pragma once
// whisper.cpp's own command-line tool as the reference the engine is measured
// against: the same model, audio, greedy decoding and thread count.
#include <filesystem>

#include "common/result.h"

namespace murmurly::bench {

// What the tool reports of one run, in milliseconds.
struct WhisperCliTimes {
  double load_ms = 0;
  double total_ms = 0;
  // The tool's own work on the audio (spectrogram, encoder, decoder), the
  // figure comparable with a transcription on an already loaded model.
  double work_ms() const { return total_ms - load_ms; }
};

// True when the build found the tool (MURMURLY_WHISPER_CLI).
bool have_whisper_cli();

// One run on a 16 kHz WAV file, English, one candidate, `threads` threads.
Result<WhisperCliTimes> run_whisper_cli(const std::filesystem::path& model, const std::filesystem::path& wav,
                                        int threads);

}  // namespace murmurly::bench
