/*
 * Picks the sentence a user reads from the step that failed together with the kind of failure. A
 * pair without a sentence of its own leaves the switch and gets the general text around the
 * backend's description.
 */
#include "audio/audio_errors.h"

#include <cstdio>

#include <fmt/format.h>

namespace murmurly::audio {

namespace {

using platform::AudioFailure;

std::string backend_text(const platform::AudioError& error) {
  return fmt::format("A backend-specific error has occurred: {}", error.description);
}

constexpr std::string_view kDeviceGone = "The requested device is no longer available. For example, it has been unplugged.";

}  // namespace

std::string failure_text(AudioStep step, const platform::AudioError& error) {
  switch (step) {
    // No kind is told apart here: even device_gone gets the general text.
    case AudioStep::find_device:
      break;
    case AudioStep::read_format:
      if (error.kind == AudioFailure::device_gone) return std::string(kDeviceGone);
      if (error.kind == AudioFailure::format_unsupported)
        return "The requested stream type is not supported by the device.";
      break;
    case AudioStep::open_stream:
      // Kinds worded for another step are not worded here: format_unsupported has its own sentence
      // under read_format, but reaches default in this switch and ends in backend_text().
      switch (error.kind) {
        case AudioFailure::device_gone:
          return std::string(kDeviceGone);
        case AudioFailure::config_unsupported:
          return "The requested stream configuration is not supported by the device.";
        case AudioFailure::invalid_argument:
          return "The requested device does not support this capability (invalid argument)";
        case AudioFailure::stream_id_overflow:
          return "Adding a new stream ID would cause an overflow";
        default:
          break;
      }
      break;
    case AudioStep::start_stream:
      if (error.kind == AudioFailure::device_gone) return "the device associated with the stream is no longer available";
      break;
  }
  return backend_text(error);
}

void log_stream_error(const std::string& description) {
  fmt::print(stderr, "[murmurly] audio error: {}\n", description);
}

}  // namespace murmurly::audio
