#pragma once
// Writes whisper.cpp model files (the legacy ggml format: magic, hyper-
// parameters, mel filters, vocabulary, tensors) with small random weights.
//
// whisper.cpp loads and runs them like any downloaded model, so every path of
// the engine runs for real, but in seconds and without a multi-megabyte
// download. Random weights alone would make the decoder wander until its token
// limit, so the final layer norm and a few token embeddings are set so that the
// model deterministically "says" one chosen phrase per 30-second window and
// stops: tests can tell which model produced a text.
#include <cstdint>
#include <filesystem>
#include <string>

#include "common/result.h"

namespace murmurly::tools {

struct WhisperShape {
  std::int32_t n_vocab;
  std::int32_t n_audio_ctx;
  std::int32_t n_audio_state;
  std::int32_t n_audio_head;
  std::int32_t n_audio_layer;
  std::int32_t n_text_ctx;
  std::int32_t n_text_state;
  std::int32_t n_text_head;
  std::int32_t n_text_layer;
  std::int32_t n_mels;
};

// One encoder and one decoder layer over a narrow state: a few megabytes, and a
// transcription takes a fraction of a second. English-only vocabulary unless
// multilingual, which turns on whisper.cpp's language detection.
WhisperShape small_test_shape(bool multilingual = false);

// The dimensions of the published tiny.en model (about 75 MB), for benchmarks.
WhisperShape tiny_en_shape();

struct TestModelSpec {
  WhisperShape shape = small_test_shape();
  // The text of every segment, byte for byte (invalid UTF-8 is allowed). A
  // leading space mirrors how whisper's own tokens carry word breaks.
  std::string phrase = " test model";
  std::uint64_t seed = 1;
};

Status write_test_model(const std::filesystem::path& path, const TestModelSpec& options);

}  // namespace murmurly::tools
