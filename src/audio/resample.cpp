#include "audio/resample.h"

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

}  // namespace murmurly::audio
