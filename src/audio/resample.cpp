#include "audio/resample.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace murmurly::audio {

std::vector<float> resample_to_16k(std::vector<float> samples, std::uint32_t rate) {
  const std::size_t n = samples.size();
  if (n == 0 || rate == kEngineSampleRate) return samples;
  // No device records at 0 Hz; without this guard the position would never advance.
  if (rate == 0) return {};

  std::vector<float> out;
  out.reserve(static_cast<std::size_t>(std::ceil(static_cast<double>(kEngineSampleRate) / rate * n)));
  if (n < 2) return out;

  // The position is accumulated by repeated addition, not computed as k * step:
  // the outputs are defined by that accumulation, rounding included.
  const double step = static_cast<double>(rate) / kEngineSampleRate;
  double position = 0.0;
  std::size_t i = 0;
  do {
    const double a = samples[i];
    const double b = samples[i + 1];
    out.push_back(static_cast<float>((position - static_cast<double>(i)) * (b - a) + a));
    position += step;
    i = static_cast<std::size_t>(position);
  } while (i + 1 < n);
  return out;
}

std::vector<float> StreamingResampler::push(std::span<const float> block) {
  if (rate_ == kEngineSampleRate) return {block.begin(), block.end()};
  if (rate_ == 0) return {};
  held_.insert(held_.end(), block.begin(), block.end());
  const std::size_t received = held_from_ + held_.size();
  const double step = static_cast<double>(rate_) / kEngineSampleRate;
  std::vector<float> out;
  // As resample_to_16k: the position accumulated by repeated addition.
  for (std::size_t i = static_cast<std::size_t>(position_); i + 1 < received; i = static_cast<std::size_t>(position_)) {
    const double a = held_[i - held_from_];
    const double b = held_[i + 1 - held_from_];
    out.push_back(static_cast<float>((position_ - static_cast<double>(i)) * (b - a) + a));
    position_ += step;
  }
  const std::size_t next = std::min(static_cast<std::size_t>(position_), received);
  held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(next - held_from_));
  held_from_ = next;
  return out;
}

}  // namespace murmurly::audio
