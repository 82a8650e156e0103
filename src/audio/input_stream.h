#pragma once
// Device selection and stream start-up shared by the capture session and the
// microphone test.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "common/result.h"
#include "platform/audio.h"

namespace murmurly::audio {

// The device named `name` (exact, case-sensitive; the first of several), else
// the system default. A name that matches nothing falls back to the default
// without error: the configured microphone may simply have been unplugged.
Result<platform::AudioDevice> select_input(platform::AudioBackend& backend, const std::optional<std::string>& name);

// The device's default input format, refused with a clear text when it is
// unusable (a sample format the core does not convert, no channels, 0 Hz).
Result<platform::InputFormat> usable_input_format(platform::AudioBackend& backend, const platform::AudioDevice& device);

// Wraps `handler`, a callable taking std::span<const T> for every supported
// sample type T, as the data callback for `format`.
template <class Handler>
platform::SampleCallback sample_callback(platform::SampleFormat format, Handler handler) {
  using platform::SampleFormat;
  switch (format) {
    case SampleFormat::i16:
      return std::function<void(std::span<const std::int16_t>)>(std::move(handler));
    case SampleFormat::u16:
      return std::function<void(std::span<const std::uint16_t>)>(std::move(handler));
    default:
      return std::function<void(std::span<const float>)>(std::move(handler));
  }
}

// Opens a stream of `format` on `device` and starts it. Stream errors after
// the start are logged to standard error, and handed to `on_error` if given.
Result<std::unique_ptr<platform::InputStream>> start_input_stream(platform::AudioBackend& backend,
                                                                  const platform::AudioDevice& device,
                                                                  const platform::InputFormat& format,
                                                                  platform::SampleCallback on_samples,
                                                                  platform::StreamErrorCallback on_error = {});

}  // namespace murmurly::audio
