#pragma once
// One dictation's recording. While the session lives the device's audio
// thread appends mono samples at the device rate; `finish` stops the device
// and hands the recording over at 16 kHz. Dropping a session without
// finishing it stops the microphone and discards the samples.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/app_handle.h"
#include "audio/sample_buffer.h"
#include "common/result.h"
#include "platform/audio.h"

namespace murmurly::audio {

// The audio backend of this front end, or a clear text when it has none.
Result<platform::AudioBackend*> require_audio(const AppHandle& app);

class CaptureSession {
 public:
  // Records from the device named `device_name` (the `inputDevice` setting),
  // or the system default when it is absent or names no device. Nothing is
  // left running when this fails.
  static Result<CaptureSession> start(platform::AudioBackend& backend, const std::optional<std::string>& device_name);

  CaptureSession(CaptureSession&&) noexcept = default;
  CaptureSession& operator=(CaptureSession&&) noexcept = default;
  ~CaptureSession() = default;

  // Drains the sound server (see drain), stops the capture and returns the
  // recording, mono at 16 kHz. A finished session records nothing more;
  // finishing it again gives an empty recording.
  std::vector<float> finish() &&;

  // Waits until what the device and the sound server have recorded up to now
  // is in the recording (a few tens of milliseconds at most): the end of the
  // last word before the stop. finish() does it first.
  void drain();

  // The samples recorded from now on for `span` become silence in the
  // finished recording: what the microphone heard of a sound the application
  // played itself (its start cue) must not be recognised as speech.
  void silence_next(std::chrono::microseconds span);

  std::uint32_t sample_rate() const { return sample_rate_; }

  // Why the device stopped delivering before finish() (the microphone was
  // removed, the sound server went away), once finished; none when it
  // delivered to the end.
  const std::optional<std::string>& interruption() const { return lost_; }

  // The samples recorded from sample `from` on, at the device rate, as the
  // finished recording will hold them (silenced where it will be). For
  // following the recording while it goes on; not to be called once the
  // session is finishing.
  std::vector<float> recorded_since(std::size_t from) const;

  // When the device delivered its first and its latest block, if any.
  std::optional<std::chrono::steady_clock::time_point> first_block_at() const;
  std::optional<std::chrono::steady_clock::time_point> last_block_at() const;

 private:
  struct Span {
    std::size_t from = 0;
    std::size_t count = 0;
  };

  CaptureSession(std::shared_ptr<SampleBuffer> buffer, std::unique_ptr<platform::InputStream> stream,
                 std::uint32_t sample_rate)
      : buffer_(std::move(buffer)), stream_(std::move(stream)), sample_rate_(sample_rate) {}

  // Declared before the stream, so the stream (and with it the callback's
  // share of the buffer) is released first.
  std::shared_ptr<SampleBuffer> buffer_;  // null once finished
  std::unique_ptr<platform::InputStream> stream_;
  std::uint32_t sample_rate_ = 0;
  std::optional<Span> silenced_;  // at the device rate; set and read under the buffer's mutex
  std::optional<std::string> lost_;
};

}  // namespace murmurly::audio
