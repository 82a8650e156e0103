/*
 * Leads from a device name to a running stream in three steps: pick the device, check its format,
 * then open and start it. Each step turns a backend error into a text made for that step and
 * returns at once.
 */
#include "audio/input_stream.h"

#include "audio/audio_errors.h"

namespace murmurly::audio {

namespace {

// An empty optional means the listing worked but held no such name, which select_input treats
// differently from a failed listing. Devices without a name never match.
Result<std::optional<platform::AudioDevice>> find_named(platform::AudioBackend& backend, const std::string& name) {
  auto devices = backend.input_devices();
  if (!devices) return fail(failure_text(AudioStep::find_device, devices.error()));
  for (auto& device : *devices) {
    if (device.name && *device.name == name) return std::optional(std::move(device));
  }
  return std::optional<platform::AudioDevice>();
}

}  // namespace

Result<platform::AudioDevice> select_input(platform::AudioBackend& backend, const std::optional<std::string>& name) {
  if (name) {
    // A failed listing ends the selection here; only an unmatched name goes on to the default
    // device.
    auto named = TRY(find_named(backend, *name));
    if (named) return std::move(*named);
  }
  auto fallback = backend.default_input_device();
  if (!fallback) return fail(failure_text(AudioStep::find_device, fallback.error()));
  if (!*fallback) return fail(std::string(kNoDefaultInputDevice));
  return std::move(**fallback);
}

Result<platform::InputFormat> usable_input_format(platform::AudioBackend& backend, const platform::AudioDevice& device) {
  auto format = backend.default_input_format(device);
  if (!format) return fail(failure_text(AudioStep::read_format, format.error()));
  // sample_callback gives every format but i16 and u16 a float handler, so a format that is none
  // of the three has to be stopped here.
  if (format->format == platform::SampleFormat::other) return fail(std::string(kUnsupportedSampleFormat));
  if (format->channels == 0 || format->sample_rate == 0)
    return fail(failure_text(AudioStep::open_stream, {platform::AudioFailure::config_unsupported, {}}));
  return *format;
}

Result<std::unique_ptr<platform::InputStream>> start_input_stream(platform::AudioBackend& backend,
                                                                  const platform::AudioDevice& device,
                                                                  const platform::InputFormat& format,
                                                                  platform::SampleCallback on_samples,
                                                                  platform::StreamErrorCallback on_error) {
  auto report = [on_error = std::move(on_error)](const std::string& description) {
    log_stream_error(description);
    if (on_error) on_error(description);
  };
  auto stream = backend.open_input_stream(device, format, std::move(on_samples), std::move(report));
  if (!stream) return fail(failure_text(AudioStep::open_stream, stream.error()));
  // When the start fails, the stream is still owned here and is destroyed on return, so the caller
  // gets the error and no half-started stream.
  if (auto started = (*stream)->start(); !started)
    return fail(failure_text(AudioStep::start_stream, started.error()));
  return std::move(*stream);
}

}  // namespace murmurly::audio
