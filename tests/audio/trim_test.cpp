// Silence trimming: what is cut before and after the speech, and what never is.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "audio/trim.h"

namespace murmurly::audio {
namespace {

constexpr std::size_t kRate = 16000;
constexpr std::size_t kMs = kRate / 1000;
constexpr std::size_t kMargin = 200 * kMs;

// A recording built from stretches of steady sound: (milliseconds, amplitude
// of a 440 Hz tone; 0 is digital silence).
std::vector<float> recording(std::initializer_list<std::pair<std::size_t, double>> stretches,
                             double noise_amplitude = 0.0) {
  std::vector<float> samples;
  std::uint32_t noise = 7;
  for (auto [ms, amplitude] : stretches) {
    for (std::size_t i = 0; i < ms * kMs; ++i) {
      const double t = static_cast<double>(samples.size()) / kRate;
      noise = noise * 1664525u + 1013904223u;
      const double hiss = noise_amplitude * (static_cast<double>(noise >> 8) / (1 << 23) - 1.0);
      samples.push_back(static_cast<float>(amplitude * std::sin(2 * M_PI * 440 * t) + hiss));
    }
  }
  return samples;
}

TEST(SilenceTrimming, CutsAroundTheSpeechKeepingMargins) {
  struct Case {
    const char* what;
    std::vector<float> samples;
    SampleRange expected;
  };
  const Case cases[] = {
      {"silence on both sides", recording({{1000, 0}, {500, 0.3}, {1000, 0}}),
       {1000 * kMs - kMargin, 1500 * kMs + kMargin}},
      {"margins cut short by the ends", recording({{100, 0}, {500, 0.3}, {60, 0}}), {0, 660 * kMs}},
      {"speech to the very end", recording({{800, 0}, {400, 0.3}}), {800 * kMs - kMargin, 1200 * kMs}},
      {"a quiet word far from a loud one", recording({{700, 0}, {200, 0.01}, {1500, 0}, {200, 0.5}, {900, 0}}),
       {700 * kMs - kMargin, 2600 * kMs + kMargin}},
      // -40 dBFS of hiss is above the -50 dBFS floor: the background decides.
      {"a noisy room", recording({{1000, 0}, {500, 0.3}, {1000, 0}}, 0.01), {1000 * kMs - kMargin, 1500 * kMs + kMargin}},
      // Speech ending part-way into the last, shorter frame.
      {"a partial last frame", recording({{600, 0}, {205, 0.3}}), {600 * kMs - kMargin, 805 * kMs}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(speech_range(c.samples), c.expected)
        << speech_range(c.samples).begin << ".." << speech_range(c.samples).end;
    auto trimmed = trim_silence(c.samples);
    ASSERT_EQ(trimmed.size(), c.expected.end - c.expected.begin);
    EXPECT_EQ(trimmed.front(), c.samples[c.expected.begin]);
    EXPECT_EQ(trimmed.back(), c.samples[c.expected.end - 1]);
  }
}

TEST(SilenceTrimming, LeavesWholeWhatHasNoLoudFrame) {
  struct Case {
    const char* what;
    std::vector<float> samples;
  };
  const Case cases[] = {
      {"empty", {}},
      {"digital silence", recording({{1000, 0}})},
      // Below -50 dBFS everywhere: the silence test decides on it, whole.
      {"a murmur under the floor", recording({{500, 0}, {300, 0.002}, {500, 0}})},
      // Nothing stands 12 dB above the rest: no silence to tell apart.
      {"steady sound throughout", recording({{1500, 0.3}})},
      {"a single sample", {0.5f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(speech_range(c.samples), (SampleRange{0, c.samples.size()}));
    EXPECT_EQ(trim_silence(c.samples), c.samples);
  }
}

}  // namespace
}  // namespace murmurly::audio
