// A finished recording on its way to the engines: random samples (NaN,
// infinities and out-of-range values included) at a random device rate are
// resampled to 16 kHz and encoded as WAV. Checked: the resampler returns the
// recording unchanged where it promises to, never invents values outside
// the input's range, and yields the number of samples the rate implies; the
// WAV file has the exact header and one clamped 16-bit sample per input.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "audio/resample.h"
#include "audio/wav.h"
#include "fuzz_check.h"

namespace {

using namespace murmurly;

// At 1 Hz every input sample becomes 16 000 outputs; the recording is kept
// short enough that the output stays at a few seconds of audio. Longer
// outputs take no other path and would cost a thousand times more per input.
constexpr double kMaxOutputSamples = 1 << 16;

std::uint32_t u32_at(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}
std::uint16_t u16_at(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes[at] | bytes[at + 1] << 8);
}

void check_resampled(const std::vector<float>& in, std::uint32_t rate, const std::vector<float>& out) {
  if (rate == audio::kEngineSampleRate || in.empty()) {
    // Bit for bit: NaN samples must come back too.
    FUZZ_REQUIRE(out.size() == in.size() &&
                 (in.empty() || std::memcmp(out.data(), in.data(), in.size() * sizeof(float)) == 0));
    return;
  }
  if (rate == 0 || in.size() < 2) {
    FUZZ_REQUIRE(out.empty());
    return;
  }
  // Positions 0, step, 2 step, ... below the last input sample.
  const double step = static_cast<double>(rate) / audio::kEngineSampleRate;
  const double expected = std::ceil(static_cast<double>(in.size() - 1) / step);
  FUZZ_REQUIRE(std::fabs(static_cast<double>(out.size()) - expected) <= 1.0);

  const bool all_finite = std::all_of(in.begin(), in.end(), [](float x) { return std::isfinite(x); });
  if (!all_finite) return;
  const auto [low, high] = std::minmax_element(in.begin(), in.end());
  const double slack = 1e-6 * std::max({1.0, std::fabs(double{*low}), std::fabs(double{*high})});
  // Interpolation happens in double precision, so even neighbours of
  // opposite sign near the float limits give a finite value between them.
  for (float y : out) FUZZ_REQUIRE(std::isfinite(y) && y >= *low - slack && y <= *high + slack);
}

void check_wav(const std::vector<float>& samples, const std::vector<std::uint8_t>& wav) {
  const std::uint32_t data_bytes = static_cast<std::uint32_t>(samples.size() * 2);
  FUZZ_REQUIRE(wav.size() == audio::kWavHeaderSize + data_bytes);
  FUZZ_REQUIRE(std::memcmp(wav.data(), "RIFF", 4) == 0 && u32_at(wav, 4) == 36 + data_bytes);
  FUZZ_REQUIRE(std::memcmp(wav.data() + 8, "WAVEfmt ", 8) == 0 && u32_at(wav, 16) == 16);
  FUZZ_REQUIRE(u16_at(wav, 20) == 1 && u16_at(wav, 22) == 1);             // PCM, mono
  FUZZ_REQUIRE(u32_at(wav, 24) == 16000 && u32_at(wav, 28) == 32000);     // rate, byte rate
  FUZZ_REQUIRE(u16_at(wav, 32) == 2 && u16_at(wav, 34) == 16);            // block, bits
  FUZZ_REQUIRE(std::memcmp(wav.data() + 36, "data", 4) == 0 && u32_at(wav, 40) == data_bytes);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const float x = samples[i];
    const auto pcm = static_cast<std::int16_t>(u16_at(wav, audio::kWavHeaderSize + 2 * i));
    FUZZ_REQUIRE(pcm >= -32767);
    if (std::isnan(x)) FUZZ_REQUIRE(pcm == 0);
    if (x >= 1.0f) FUZZ_REQUIRE(pcm == 32767);
    if (x <= -1.0f) FUZZ_REQUIRE(pcm == -32767);
    if (x > 0.0f) FUZZ_REQUIRE(pcm >= 0);
    if (x < 0.0f) FUZZ_REQUIRE(pcm <= 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const auto rate = in.ConsumeIntegral<std::uint32_t>();
  std::vector<float> samples(in.remaining_bytes() / sizeof(float));
  if (!samples.empty()) in.ConsumeData(samples.data(), samples.size() * sizeof(float));
  if (rate != 0 && static_cast<double>(samples.size()) * audio::kEngineSampleRate / rate > kMaxOutputSamples) {
    samples.resize(static_cast<std::size_t>(kMaxOutputSamples * rate / audio::kEngineSampleRate) + 1);
  }

  const std::vector<float> resampled = audio::resample_to_16k(samples, rate);
  check_resampled(samples, rate, resampled);

  auto wav = audio::samples_to_wav_bytes(resampled);
  FUZZ_REQUIRE(wav.has_value());
  check_wav(resampled, *wav);
  return 0;
}
