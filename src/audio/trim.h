#pragma once
// Cuts the silence before and after what was said. Whatever precedes the
// first word and follows the last one is only cost: recognition reads every
// sample (and in fast mode sizes its work to them), and the cloud upload
// carries them. Speech is told from silence by loudness relative to the
// recording's own background, so a noisy room and a quiet one are both cut
// at their noise floor.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace murmurly::audio {

struct TrimParams {
  std::uint32_t sample_rate = 16000;
  std::uint32_t frame_ms = 20;     // loudness is measured per frame of this length
  std::uint32_t margin_ms = 200;   // kept before the first and after the last loud frame
  double floor_dbfs = -50.0;       // nothing quieter counts as speech
  double above_background_db = 12.0;  // speech stands out this far from the quietest tenth of the frames
};

// Where the speech is: [begin, end) in samples, margins included. The whole
// recording when no frame is loud enough (the silence test decides on it).
struct SampleRange {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool operator==(const SampleRange&) const = default;
};
SampleRange speech_range(std::span<const float> samples, const TrimParams& params = {});

// The recording cut to its speech_range.
std::vector<float> trim_silence(std::vector<float> samples, const TrimParams& params = {});

}  // namespace murmurly::audio
