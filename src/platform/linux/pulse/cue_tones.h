#pragma once
// The sounds of the dictation cues, made here rather than shipped as files:
// short, soft tones with gentle edges. The start cue is the one the microphone
// may hear, so it is the shortest.
#include <chrono>
#include <cstdint>
#include <vector>

#include "platform/sounds.h"

namespace murmurly::platform {

inline constexpr std::uint32_t kCueRate = 48'000;

// Mono float samples at kCueRate, within ±1.
std::vector<float> cue_samples(Cue cue);

// How long the cue sounds.
std::chrono::microseconds cue_length(Cue cue);

}  // namespace murmurly::platform
