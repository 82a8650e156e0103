#pragma once
// Conversion of a finished recording to the 16 kHz both speech engines take.
#include <cstdint>
#include <vector>

namespace murmurly::audio {

inline constexpr std::uint32_t kEngineSampleRate = 16000;

// Linear interpolation from `rate` to 16 kHz. The recording is returned as it
// is at 16 kHz or when empty; at any other rate fewer than two samples give
// nothing. The last input sample only ever serves as a right-hand neighbour.
std::vector<float> resample_to_16k(std::vector<float> samples, std::uint32_t rate);

}  // namespace murmurly::audio
