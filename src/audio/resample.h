#pragma once
// Conversion of a finished recording to the 16 kHz both speech engines take.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace murmurly::audio {

inline constexpr std::uint32_t kEngineSampleRate = 16000;

// Linear interpolation from `rate` to 16 kHz. The recording is returned as it
// is at 16 kHz or when empty; at any other rate fewer than two samples give
// nothing. The last input sample only ever serves as a right-hand neighbour.
std::vector<float> resample_to_16k(std::vector<float> samples, std::uint32_t rate);

// The same conversion of a recording that arrives block by block: the blocks'
// outputs put end to end are, sample for sample, resample_to_16k of the
// blocks put end to end. A sample is given out once its right-hand
// neighbour has come.
class StreamingResampler {
 public:
  explicit StreamingResampler(std::uint32_t rate) : rate_(rate) {}
  std::vector<float> push(std::span<const float> block);

 private:
  std::uint32_t rate_;
  std::vector<float> held_;  // input from sample `held_from_` on
  std::size_t held_from_ = 0;
  double position_ = 0.0;
};

}  // namespace murmurly::audio
