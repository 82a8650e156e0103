/*
 * Records an input device into a mono buffer shared with the stream's callbacks and hands the
 * samples out. recorded_since() copies from the running recording at the device's rate, while
 * finish() takes the whole buffer, ends the stream and resamples to 16 kHz. A silenced span is
 * stored as sample positions and applied to the samples handed out, so the buffer keeps what was
 * recorded.
 */
#include "audio/capture_session.h"

#include <algorithm>
#include <utility>

#include "audio/audio_errors.h"
#include "audio/input_stream.h"
#include "audio/resample.h"

namespace murmurly::audio {

namespace {

// Four seconds at the device rate before the audio thread has to allocate.
constexpr std::size_t kInitialSeconds = 4;
// A sound server passes the recording on every fragment (tens of
// milliseconds); one that has not caught up by then is not waited for longer.
constexpr std::chrono::milliseconds kDrainLimit{250};

}  // namespace

Result<platform::AudioBackend*> require_audio(const AppHandle& app) {
  if (!app.platform.audio) return fail(std::string(kNoAudioBackend));
  return app.platform.audio;
}

Result<CaptureSession> CaptureSession::start(platform::AudioBackend& backend,
                                             const std::optional<std::string>& device_name) {
  auto device = TRY(select_input(backend, device_name));
  auto format = TRY(usable_input_format(backend, device));

  auto buffer = std::make_shared<SampleBuffer>();
  // At 48000 Hz this makes room for 192000 samples; the size stays 0, so positions count from the
  // first sample recorded.
  buffer->samples.reserve(kInitialSeconds * format.sample_rate);
  auto on_samples = sample_callback(format.format, [buffer, channels = format.channels](auto block) {
    push_mono(*buffer, block, channels);
  });
  auto on_lost = [buffer](const std::string& description) {
    std::lock_guard lock(buffer->mutex);
    // The first reason is kept; later ones do not replace it.
    if (!buffer->lost) buffer->lost = description;
  };
  auto stream = TRY(start_input_stream(backend, device, format, std::move(on_samples), std::move(on_lost)));
  return CaptureSession(std::move(buffer), std::move(stream), format.sample_rate);
}

void CaptureSession::drain() {
  if (buffer_ && stream_) stream_->drain(kDrainLimit);
}

std::optional<std::chrono::steady_clock::time_point> CaptureSession::first_block_at() const {
  if (!buffer_) return std::nullopt;
  std::lock_guard lock(buffer_->mutex);
  return buffer_->first_block_at;
}

std::optional<std::chrono::steady_clock::time_point> CaptureSession::last_block_at() const {
  if (!buffer_) return std::nullopt;
  std::lock_guard lock(buffer_->mutex);
  return buffer_->last_block_at;
}

namespace {

// Zeroes the part of `samples` (which begin at sample `first`) that `silenced` covers.
template <class Span>
void apply_silence(std::vector<float>& samples, std::size_t first, const std::optional<Span>& silenced) {
  if (!silenced) return;
  // Clips the span to the samples at hand. With first = 1000, 500 samples and a span of 600 from
  // 1200, from is 1200 and to is 1500, so indexes 200 to 499 are zeroed.
  const std::size_t from = std::max(first, silenced->from);
  const std::size_t to = std::min(first + samples.size(), silenced->from + silenced->count);
  if (from >= to) return;
  std::fill(samples.begin() + static_cast<std::ptrdiff_t>(from - first),
            samples.begin() + static_cast<std::ptrdiff_t>(to - first), 0.0f);
}

}  // namespace

void CaptureSession::silence_next(std::chrono::microseconds span) {
  if (!buffer_ || span.count() <= 0) return;
  // Multiplying before dividing keeps spans under a second from becoming 0: 250000 µs at 48000 Hz
  // gives 12000 samples.
  const auto count = static_cast<std::size_t>(span.count() * static_cast<std::int64_t>(sample_rate_) / 1'000'000);
  std::lock_guard lock(buffer_->mutex);
  // The span starts at the buffer's present end, so it covers samples still to come. One span is
  // held: a second call replaces the first.
  silenced_ = Span{buffer_->samples.size(), count};
}

std::vector<float> CaptureSession::recorded_since(std::size_t from) const {
  if (!buffer_) return {};
  std::vector<float> samples;
  std::optional<Span> silenced;
  {
    std::lock_guard lock(buffer_->mutex);
    if (from >= buffer_->samples.size()) return {};
    samples.assign(buffer_->samples.begin() + static_cast<std::ptrdiff_t>(from), buffer_->samples.end());
    silenced = silenced_;
  }
  // Works on the copy after the lock is released, so the callbacks wait no longer than the copying
  // takes.
  apply_silence(samples, from, silenced);
  return samples;
}

std::vector<float> CaptureSession::finish() && {
  if (!buffer_) return {};
  // Drained before the samples are taken, as a block that came after the exchange would be missing
  // from the result.
  drain();
  std::vector<float> samples;
  std::optional<Span> silenced;
  {
    std::lock_guard lock(buffer_->mutex);
    samples = std::exchange(buffer_->samples, {});
    lost_ = buffer_->lost;
    silenced = silenced_;
  }
  // The locked scope has ended by now, as the mutex lives in the buffer being released.
  stream_.reset();
  buffer_.reset();
  // Silenced before resampling, because the span counts samples at the device's rate.
  apply_silence(samples, 0, silenced);
  return resample_to_16k(std::move(samples), sample_rate_);
}

}  // namespace murmurly::audio
