/*
 * Finds speech by loudness: the recording is split into equal frames, each reduced to its RMS
 * level, and the quiet frames set the threshold that the others are measured against. speech_range
 * looks for the first and last frame at or above that threshold, then turns frame numbers back
 * into sample positions and widens them by the margin. trim_silence cuts the recording to the
 * range it gets, so a recording with no loud frame comes back whole.
 */
#include "audio/trim.h"

#include <algorithm>
#include <cmath>

namespace murmurly::audio {

namespace {

double decibels_to_amplitude(double db) { return std::pow(10.0, db / 20.0); }

// Root mean square of each frame; the last frame may be shorter.
std::vector<double> frame_levels(std::span<const float> samples, std::size_t frame) {
  std::vector<double> levels;
  // Rounded up to count a shorter last frame: 1000 samples in frames of 320 make 4 levels.
  levels.reserve((samples.size() + frame - 1) / frame);
  for (std::size_t at = 0; at < samples.size(); at += frame) {
    const auto piece = samples.subspan(at, std::min(frame, samples.size() - at));
    double energy = 0;
    for (float x : piece) energy += static_cast<double>(x) * x;
    levels.push_back(std::sqrt(energy / static_cast<double>(piece.size())));
  }
  return levels;
}

// The level below which the quietest tenth of the frames lie.
double background_level(std::vector<double> levels) {
  // Rounded up, so 25 levels give 3 and the third quietest is returned. With no levels at all,
  // tenth - 1 would wrap.
  const std::size_t tenth = (levels.size() + 9) / 10;
  auto nth = levels.begin() + static_cast<std::ptrdiff_t>(tenth - 1);
  std::nth_element(levels.begin(), nth, levels.end());
  return *nth;
}

}  // namespace

SampleRange speech_range(std::span<const float> samples, const TrimParams& params) {
  const SampleRange whole{0, samples.size()};
  // 16000 Hz and 20 ms give 320 samples. The minimum of 1 prevents a division by zero and an
  // endless loop in frame_levels.
  const std::size_t frame = std::max<std::size_t>(1, std::size_t{params.sample_rate} * params.frame_ms / 1000);
  const std::size_t margin = std::size_t{params.sample_rate} * params.margin_ms / 1000;
  // Has to come before background_level, which needs at least one level.
  if (samples.empty()) return whole;

  const auto levels = frame_levels(samples, frame);
  // By default the floor is about 0.0032 and the background counts about fourfold. Pure digital
  // silence has background 0, so the floor decides.
  const double threshold = std::max(decibels_to_amplitude(params.floor_dbfs),
                                    background_level(levels) * decibels_to_amplitude(params.above_background_db));
  auto loud = [threshold](double level) { return level >= threshold; };
  const auto first = std::find_if(levels.begin(), levels.end(), loud);
  if (first == levels.end()) return whole;
  const auto last = std::find_if(levels.rbegin(), levels.rend(), loud);

  const std::size_t speech_begin = static_cast<std::size_t>(first - levels.begin()) * frame;
  // The reverse distance is already one past the last loud frame; the minimum covers a shorter
  // last frame.
  const std::size_t speech_end = std::min(samples.size(), static_cast<std::size_t>(levels.rend() - last) * frame);
  return {speech_begin > margin ? speech_begin - margin : 0, std::min(samples.size(), speech_end + margin)};
}

std::vector<float> trim_silence(std::vector<float> samples, const TrimParams& params) {
  const auto range = speech_range(samples, params);
  // The tail goes first, while range.end still counts from the original start.
  samples.resize(range.end);
  samples.erase(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(range.begin));
  return samples;
}

}  // namespace murmurly::audio
