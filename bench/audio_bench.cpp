// The audio path's costs: the one-time conversion of a finished recording to
// 16 kHz, which runs between the key release and the transcription, and the
// capture callback, which runs on the real-time audio thread for every block.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

#include "audio/resample.h"
#include "audio/sample_buffer.h"
#include "audio/wav.h"

namespace murmurly::audio {
namespace {

std::vector<float> tone(std::size_t n, std::uint32_t rate) {
  std::vector<float> samples(n);
  for (std::size_t j = 0; j < n; ++j) samples[j] = 0.5f * std::sin(2.0f * 3.14159265f * 440.0f * j / rate);
  return samples;
}

// One minute of dictation at a device rate, resampled to 16 kHz.
void BM_ResampleOneMinute(benchmark::State& state) {
  const auto rate = static_cast<std::uint32_t>(state.range(0));
  const auto recording = tone(60 * std::size_t{rate}, rate);
  for (auto _ : state) {
    state.PauseTiming();
    auto input = recording;
    state.ResumeTiming();
    auto out = resample_to_16k(std::move(input), rate);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(recording.size()));
}
BENCHMARK(BM_ResampleOneMinute)->Arg(48000)->Arg(44100)->Unit(benchmark::kMillisecond);

// One minute at 16 kHz as WAV bytes, as uploaded to the cloud engine.
void BM_WavOneMinute(benchmark::State& state) {
  const auto recording = tone(60 * 16000, 16000);
  for (auto _ : state) {
    auto bytes = samples_to_wav_bytes(recording);
    benchmark::DoNotOptimize(bytes->data());
  }
}
BENCHMARK(BM_WavOneMinute)->Unit(benchmark::kMillisecond);

template <class T>
std::vector<T> interleaved_block(std::size_t values) {
  std::vector<T> block(values);
  for (std::size_t v = 0; v < values; ++v) {
    const float x = 0.5f * std::sin(0.05f * static_cast<float>(v));
    if constexpr (std::is_same_v<T, float>) {
      block[v] = x;
    } else {
      block[v] = static_cast<T>(x * 32767.0f);
    }
  }
  return block;
}

// One capture callback in steady state: a 20 ms stereo block at 48 kHz (the
// fragment the PulseAudio backend asks for) appended to a recording that
// still has room, as it has for most of a dictation.
template <class T>
void BM_CaptureBlock(benchmark::State& state) {
  const auto channels = static_cast<std::uint16_t>(state.range(0));
  const std::size_t frames = 960;
  const auto block = interleaved_block<T>(frames * channels);
  SampleBuffer buffer;
  buffer.samples.reserve(4 * 48000);
  for (auto _ : state) {
    if (buffer.samples.size() + frames > buffer.samples.capacity()) buffer.samples.clear();  // keeps the room
    push_mono(buffer, std::span<const T>(block), channels);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(frames));
}
BENCHMARK(BM_CaptureBlock<std::int16_t>)->Arg(1)->Arg(2);
BENCHMARK(BM_CaptureBlock<float>)->Arg(1)->Arg(2);

// The same callback over a whole minute, growth of the recording included:
// the cost the audio thread pays on average, reallocations and all.
void BM_CaptureMinuteOfBlocks(benchmark::State& state) {
  const std::size_t frames = 960;
  const auto block = interleaved_block<std::int16_t>(frames * 2);
  for (auto _ : state) {
    SampleBuffer buffer;
    buffer.samples.reserve(4 * 48000);
    for (int b = 0; b < 3000; ++b) push_mono(buffer, std::span<const std::int16_t>(block), 2);
    benchmark::DoNotOptimize(buffer.samples.data());
  }
  state.SetItemsProcessed(state.iterations() * 3000);
}
BENCHMARK(BM_CaptureMinuteOfBlocks)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace murmurly::audio
