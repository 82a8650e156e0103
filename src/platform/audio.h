#pragma once
// The audio input layer the core records through: input devices, the default
// one, a device's default input format, and input streams that deliver blocks
// of interleaved samples to a callback on the backend's real-time thread.
//
// Failures carry a kind, so that the core can phrase them the same way on
// every backend, and the backend's own description of what went wrong.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace murmurly::platform {

enum class AudioFailure {
  device_gone,             // the device disappeared (unplugged, removed by the server)
  format_unsupported,      // the device cannot describe or deliver its stream type
  config_unsupported,      // the requested rate/channels/format cannot be opened
  invalid_argument,        // the backend refused a parameter
  stream_id_overflow,      // the backend ran out of stream identifiers
  backend,                 // anything else; `description` says what
};

struct AudioError {
  AudioFailure kind = AudioFailure::backend;
  std::string description;
};

template <class T>
using AudioResult = std::expected<T, AudioError>;
using AudioStatus = AudioResult<void>;

inline std::unexpected<AudioError> audio_failure(AudioFailure kind, std::string description) {
  return std::unexpected<AudioError>(AudioError{kind, std::move(description)});
}

// One capture device as the backend lists it.
struct AudioDevice {
  std::string id;                   // what the backend opens it by; never shown
  std::optional<std::string> name;  // the human-readable name; none when unreadable
};

enum class SampleFormat { i16, u16, f32, other };

struct InputFormat {
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  SampleFormat format = SampleFormat::other;
};

// The data callback, typed by the format the stream was opened with. Called on
// the backend's real-time thread with whole frames of interleaved samples; it
// must return quickly.
using SampleCallback = std::variant<std::function<void(std::span<const std::int16_t>)>,
                                    std::function<void(std::span<const std::uint16_t>)>,
                                    std::function<void(std::span<const float>)>>;

// Called on a backend thread when a running stream fails (device unplugged,
// server gone). The stream stays open but delivers nothing more.
using StreamErrorCallback = std::function<void(const std::string& description)>;

// A running or ready-to-run input stream. Destroying it stops delivery and
// frees the device; once the destructor has returned neither callback runs
// again and both have been destroyed.
class InputStream {
 public:
  virtual ~InputStream() = default;
  // Starts delivery to the data callback.
  virtual AudioResult<void> start() = 0;
  // Returns once everything recorded up to this call has been handed to the
  // data callback, or once `limit` has passed: what a sound server still
  // holds in its buffers is the end of the user's last word. Delivery goes
  // on afterwards. A backend that hands blocks over as they are recorded has
  // nothing to wait for.
  virtual void drain(std::chrono::milliseconds limit) { (void)limit; }
};

class AudioBackend {
 public:
  virtual ~AudioBackend() = default;

  // Every device that can capture, in the backend's order.
  virtual AudioResult<std::vector<AudioDevice>> input_devices() = 0;
  // The system's default capture device; none when the system has none.
  virtual AudioResult<std::optional<AudioDevice>> default_input_device() = 0;
  virtual AudioResult<InputFormat> default_input_format(const AudioDevice& device) = 0;
  // Opens a stream of exactly `format`, with the backend's default buffer
  // size; it delivers nothing until started. `on_samples` must hold the
  // alternative that matches `format.format`.
  virtual AudioResult<std::unique_ptr<InputStream>> open_input_stream(const AudioDevice& device,
                                                                      const InputFormat& format,
                                                                      SampleCallback on_samples,
                                                                      StreamErrorCallback on_error) = 0;
};

}  // namespace murmurly::platform
