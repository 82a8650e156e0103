// What the audio thread does with a block, and what happens to the recording
// afterwards: conversion to float, down-mixing, resampling to 16 kHz, WAV.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "audio/resample.h"
#include "audio/sample_buffer.h"
#include "audio/wav.h"

namespace murmurly::audio {
namespace {

constexpr float kLsb = 1.0f / 32768.0f;

template <class T>
std::vector<float> mono(std::vector<T> block, std::uint16_t channels) {
  SampleBuffer buffer;
  push_mono(buffer, std::span<const T>(block), channels);
  return buffer.samples;
}

TEST(SampleConversion, EachFormatMapsFullScaleToOne) {
  EXPECT_EQ(sample_to_float(std::int16_t{0}), 0.0f);
  EXPECT_EQ(sample_to_float(std::int16_t{16384}), 0.5f);
  EXPECT_EQ(sample_to_float(std::int16_t{32767}), 32767 * kLsb);
  EXPECT_EQ(sample_to_float(std::int16_t{-32768}), -1.0f);
  EXPECT_EQ(sample_to_float(std::int16_t{-1}), -kLsb);

  EXPECT_EQ(sample_to_float(std::uint16_t{32768}), 0.0f);
  EXPECT_EQ(sample_to_float(std::uint16_t{0}), -1.0f);
  EXPECT_EQ(sample_to_float(std::uint16_t{65535}), 32767 * kLsb);
  EXPECT_EQ(sample_to_float(std::uint16_t{49152}), 0.5f);

  // Floats pass untouched, out-of-range ones included: only WAV encoding clamps.
  EXPECT_EQ(sample_to_float(1.5f), 1.5f);
  EXPECT_EQ(sample_to_float(-3.25f), -3.25f);
}

TEST(PushMono, BlocksBecomeMonoSamples) {
  EXPECT_EQ(mono<std::int16_t>({1000, -1000, 32767, 32767}, 2), (std::vector<float>{0.0f, 32767 * kLsb}));
  // The fifth value is half a frame and is dropped.
  EXPECT_EQ(mono<std::int16_t>({16384, 16384, -16384, -16384, 32767}, 2), (std::vector<float>{0.5f, -0.5f}));
  EXPECT_EQ(mono<std::uint16_t>({32768, 0, 65535, 65535}, 2), (std::vector<float>{-0.5f, 32767 * kLsb}));
  EXPECT_EQ(mono<float>({1.5f, 2.5f}, 1), (std::vector<float>{1.5f, 2.5f}));
  EXPECT_EQ(mono<float>({0.25f, -0.75f}, 0), (std::vector<float>{0.25f, -0.75f}));  // no channel count: taken as mono
  EXPECT_EQ(mono<float>({3.0f, 0.0f, 0.0f, 0.3f, 0.3f, 0.3f}, 3), (std::vector<float>{1.0f, (0.3f + 0.3f + 0.3f) / 3.0f}));
  EXPECT_EQ(mono<float>({0.1f, 0.2f}, 4), std::vector<float>{});  // not one whole frame
  EXPECT_EQ(mono<std::int16_t>({}, 2), std::vector<float>{});
}

TEST(PushMono, BlocksAppendInOrder) {
  SampleBuffer buffer;
  const std::vector<std::int16_t> first = {16384, 16384};
  const std::vector<float> second = {0.25f, 0.75f};
  push_mono(buffer, std::span<const std::int16_t>(first), 2);
  push_mono(buffer, std::span<const float>(second), 2);
  EXPECT_EQ(buffer.samples, (std::vector<float>{0.5f, 0.5f}));
}

// The audio thread must not copy the whole recording on every block once the
// initial room is used up, as an exact-size reservation per block would.
TEST(PushMono, RoomGrowsGeometrically) {
  SampleBuffer buffer;
  buffer.samples.reserve(4 * 48000);
  const std::vector<std::int16_t> block(2 * 480, 1000);  // 10 ms of 48 kHz stereo
  int reallocations = 0;
  for (int i = 0; i < 6000; ++i) {  // one minute
    const float* before = buffer.samples.data();
    push_mono(buffer, std::span<const std::int16_t>(block), 2);
    if (buffer.samples.data() != before) ++reallocations;
  }
  EXPECT_EQ(buffer.samples.size(), 6000u * 480);
  EXPECT_LE(reallocations, 5);
}

TEST(BlockPeak, LoudestValueOfAnyChannel) {
  EXPECT_EQ(block_peak(std::span<const std::int16_t>(std::vector<std::int16_t>{100, -32768, 5})), 1.0f);
  EXPECT_EQ(block_peak(std::span<const std::uint16_t>(std::vector<std::uint16_t>{32768, 32768})), 0.0f);
  EXPECT_EQ(block_peak(std::span<const float>(std::vector<float>{0.1f, -1.75f})), 1.75f);
  EXPECT_EQ(block_peak(std::span<const float>(std::vector<float>{})), 0.0f);
}

std::vector<float> ramp(std::size_t n) {
  std::vector<float> s(n);
  for (std::size_t j = 0; j < n; ++j) s[j] = static_cast<float>(j);
  return s;
}

TEST(Resample, RecordingsThatStayAsTheyAre) {
  const std::vector<float> one = {0.5f};
  EXPECT_EQ(resample_to_16k(one, 16000), one);
  EXPECT_EQ(resample_to_16k(ramp(7), 16000), ramp(7));
  for (std::uint32_t rate : {8000u, 16000u, 44100u, 48000u}) EXPECT_TRUE(resample_to_16k({}, rate).empty()) << rate;
  // A single sample has no right-hand neighbour to interpolate with.
  for (std::uint32_t rate : {8000u, 44100u, 48000u}) EXPECT_TRUE(resample_to_16k(one, rate).empty()) << rate;
}

TEST(Resample, At48kEveryThirdSampleIsKept) {
  struct Case {
    std::size_t n;
    std::size_t expected;  // the outputs k with 3k + 1 < n
  };
  for (auto c : {Case{2, 1}, Case{4, 1}, Case{5, 2}, Case{10, 3}, Case{11, 4}, Case{48000, 16000}, Case{48001, 16000},
                 Case{48002, 16001}}) {
    std::vector<float> input(c.n);
    for (std::size_t j = 0; j < c.n; ++j) input[j] = std::sin(0.37f * static_cast<float>(j)) * 0.8f;
    auto out = resample_to_16k(input, 48000);
    ASSERT_EQ(out.size(), c.expected) << c.n;
    for (std::size_t k = 0; k < out.size(); ++k) ASSERT_EQ(out[k], input[3 * k]) << "n " << c.n << " k " << k;
  }
}

TEST(Resample, At44100ThePositionIsAccumulated) {
  // On a ramp each output is its read position.
  auto out = resample_to_16k(ramp(20), 44100);
  ASSERT_EQ(out.size(), 7u);  // positions 0, 2.75625, ... 16.5375; the next, 19.29, has no neighbour
  EXPECT_EQ(out[0], 0.0f);
  EXPECT_EQ(out[1], 2.75625f);
  EXPECT_EQ(out[2], 5.5125f);
  EXPECT_EQ(out[6], 16.5375f);

  // 480 steps of 2.75625 add up to just under 1323 (k × step would give
  // 1323 exactly), so with 1324 samples sample 1323 still serves as a
  // neighbour and output 480 exists.
  std::vector<float> step(1324, 0.0f);
  step[1323] = 1.0f;
  auto stepped = resample_to_16k(step, 44100);
  ASSERT_EQ(stepped.size(), 481u);
  EXPECT_EQ(stepped[479], 0.0f);
  EXPECT_EQ(stepped[480], 1.0f);
}

TEST(Resample, LowerRatesAreInterpolated) {
  EXPECT_EQ(resample_to_16k({0.0f, 1.0f, -1.0f}, 8000), (std::vector<float>{0.0f, 0.5f, 1.0f, 0.0f}));
  EXPECT_EQ(resample_to_16k({0.0f, 1.0f}, 0), std::vector<float>{});  // no rate: nothing sensible to make
}

std::uint32_t u32_at(const std::vector<std::uint8_t>& b, std::size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}
std::int16_t i16_at(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::int16_t>(b[at] | b[at + 1] << 8);
}

// A recording followed while it records is cut into pieces from the
// blocks' outputs; the whole finished recording gives the tail. They must be
// the same samples at the same places.
TEST(Resample, BlockByBlockGivesTheWholeRecordingsSamples) {
  std::vector<float> recording(48000 + 37);
  for (std::size_t i = 0; i < recording.size(); ++i) recording[i] = std::sin(0.01f * float(i)) * 0.5f;
  for (std::uint32_t rate : {8000u, 16000u, 22050u, 44100u, 48000u}) {
    SCOPED_TRACE(rate);
    StreamingResampler stream(rate);
    std::vector<float> followed;
    std::size_t at = 0;
    for (std::size_t block : {1u, 2u, 441u, 480u, 1000u, 7u, 4096u}) {
      for (int repeat = 0; repeat < 3 && at < recording.size(); ++repeat) {
        const std::size_t n = std::min(block, recording.size() - at);
        auto out = stream.push(std::span(recording).subspan(at, n));
        followed.insert(followed.end(), out.begin(), out.end());
        at += n;
      }
    }
    auto out = stream.push(std::span(recording).subspan(at));
    followed.insert(followed.end(), out.begin(), out.end());
    EXPECT_EQ(followed, resample_to_16k(recording, rate));
  }
}

TEST(Wav, EmptyRecordingIsTheHeaderAlone) {
  auto wav = samples_to_wav_bytes({});
  ASSERT_TRUE(wav) << wav.error();
  const std::vector<std::uint8_t> expected = {
      'R', 'I', 'F', 'F', 36, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',
      16, 0, 0, 0,          // format chunk size
      1, 0, 1, 0,           // PCM, one channel
      0x80, 0x3e, 0, 0,     // 16000 Hz
      0x00, 0x7d, 0, 0,     // 32000 bytes per second
      2, 0, 16, 0,          // block alignment, bits per sample
      'd', 'a', 't', 'a', 0, 0, 0, 0,
  };
  EXPECT_EQ(*wav, expected);
}

TEST(Wav, SamplesAreClampedScaledAndTruncated) {
  struct Case {
    float in;
    std::int16_t out;
  };
  const Case cases[] = {
      {1.5f, 32767},   {-1.5f, -32767}, {0.5f, 16383}, {-0.00001f, 0}, {1.0f, 32767}, {-1.0f, -32767},
      {0.0f, 0},       {-0.5f, -16383}, {std::numeric_limits<float>::quiet_NaN(), 0},
      {std::numeric_limits<float>::infinity(), 32767}, {-std::numeric_limits<float>::infinity(), -32767},
  };
  std::vector<float> samples;
  for (const auto& c : cases) samples.push_back(c.in);
  auto wav = samples_to_wav_bytes(samples);
  ASSERT_TRUE(wav) << wav.error();
  ASSERT_EQ(wav->size(), kWavHeaderSize + 2 * samples.size());
  EXPECT_EQ(u32_at(*wav, 4), 36 + 2 * samples.size());
  EXPECT_EQ(u32_at(*wav, 40), 2 * samples.size());
  for (std::size_t k = 0; k < std::size(cases); ++k)
    EXPECT_EQ(i16_at(*wav, kWavHeaderSize + 2 * k), cases[k].out) << "sample " << cases[k].in;
}

TEST(Wav, SizeFollowsTheSampleCount) {
  for (std::size_t n : {1u, 2u, 16000u, 16001u}) {
    auto wav = samples_to_wav_bytes(std::vector<float>(n, 0.25f));
    ASSERT_TRUE(wav) << wav.error();
    EXPECT_EQ(wav->size(), 44 + 2 * n);
    EXPECT_EQ(u32_at(*wav, 40), 2 * n);
    EXPECT_EQ(u32_at(*wav, 4), 36 + 2 * n);
  }
}

}  // namespace
}  // namespace murmurly::audio
