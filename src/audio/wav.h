#pragma once
// A finished recording as an in-memory WAV file, the form the cloud service takes.
#include <cstdint>
#include <span>
#include <vector>

#include "common/result.h"

namespace murmurly::audio {

inline constexpr std::size_t kWavHeaderSize = 44;

// RIFF/WAVE, PCM, mono, 16 kHz, 16-bit little-endian. Samples are clamped to
// ±1 and scaled by 32767 with truncation toward zero (NaN gives 0), so full
// scale is ±32767. Fails only for a recording too long for the format's
// 32-bit size fields.
Result<std::vector<std::uint8_t>> samples_to_wav_bytes(std::span<const float> samples);

}  // namespace murmurly::audio
