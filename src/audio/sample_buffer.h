#pragma once
// The recording as the audio thread fills it: mono float samples at the
// device rate, behind a mutex shared by the session and the data callback.
// Everything here runs on the real-time thread, so it only converts, averages
// and appends; resampling waits until the recording is finished.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace murmurly::audio {

struct SampleBuffer {
  std::mutex mutex;
  std::vector<float> samples;
  // When the first and the latest block came: how long the device took to
  // start recording, and how far the recording reaches.
  std::optional<std::chrono::steady_clock::time_point> first_block_at;
  std::optional<std::chrono::steady_clock::time_point> last_block_at;
  // Why the device stopped delivering before the recording ended, if it did.
  std::optional<std::string> lost;
};

// Device samples to float, full scale at ±1 (2^-15 is exact in float).
inline float sample_to_float(std::int16_t x) { return static_cast<float>(x) * (1.0f / 32768.0f); }
inline float sample_to_float(std::uint16_t x) {
  return static_cast<float>(static_cast<std::int32_t>(x) - 32768) * (1.0f / 32768.0f);
}
// Unclamped: only the WAV encoding clamps.
inline float sample_to_float(float x) { return x; }

// Makes room for `extra` more samples. Growth is geometric: reserving exactly
// size + extra on every block would reallocate and copy the whole recording
// each time once the initial room is used up.
inline void reserve_more(std::vector<float>& samples, std::size_t extra) {
  const std::size_t needed = samples.size() + extra;
  if (needed <= samples.capacity()) return;
  samples.reserve(std::max(needed, samples.capacity() * 2));
}

// Appends one block of interleaved samples as mono: the channels of each
// complete frame are averaged; a trailing partial frame is dropped.
template <class T>
void push_mono(SampleBuffer& buffer, std::span<const T> block, std::uint16_t channels) {
  std::lock_guard lock(buffer.mutex);
  buffer.last_block_at = std::chrono::steady_clock::now();
  if (!buffer.first_block_at) buffer.first_block_at = buffer.last_block_at;
  auto& out = buffer.samples;
  if (channels <= 1) {
    reserve_more(out, block.size());
    for (T x : block) out.push_back(sample_to_float(x));
    return;
  }
  const std::size_t frames = block.size() / channels;
  reserve_more(out, frames);
  const float divisor = static_cast<float>(channels);
  for (std::size_t frame = 0; frame < frames; ++frame) {
    float sum = 0.0f;
    for (std::size_t c = 0; c < channels; ++c) sum += sample_to_float(block[frame * channels + c]);
    out.push_back(sum / divisor);
  }
}

// The loudest value of a block (all channels), after conversion.
template <class T>
float block_peak(std::span<const T> block) {
  float peak = 0.0f;
  for (T x : block) peak = std::max(peak, std::abs(sample_to_float(x)));
  return peak;
}

}  // namespace murmurly::audio
