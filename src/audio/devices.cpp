/*
 * Lists the microphones and writes an entry as JSON. The listing asks the backend for its devices,
 * then for the default's name, and describes each device against that name. Only a failed device
 * listing fails the call; a missing default or an unreadable format just leaves fields of the
 * entries at their initial values.
 */
#include "audio/devices.h"

#include <optional>

#include "audio/audio_errors.h"

namespace murmurly::audio {

namespace {

// A failed lookup, no default device and a default without a name all give nullopt, and then no
// entry is flagged.
std::optional<std::string> default_device_name(platform::AudioBackend& backend) {
  auto device = backend.default_input_device();
  if (!device || !*device) return std::nullopt;
  return (*device)->name;
}

InputDevice describe(platform::AudioBackend& backend, const platform::AudioDevice& device,
                     const std::optional<std::string>& default_name) {
  InputDevice entry;
  entry.name = device.name.value_or("Unknown");
  entry.is_default = default_name && *default_name == entry.name;
  if (auto format = backend.default_input_format(device)) {
    entry.channels = format->channels;
    entry.sample_rate = format->sample_rate;
  }
  return entry;
}

}  // namespace

Result<std::vector<InputDevice>> list_devices_blocking(platform::AudioBackend& backend) {
  // Listing first: when the server cannot be reached this fails at once,
  // rather than after a second wait for the default device.
  auto devices = backend.input_devices();
  if (!devices) return fail(failure_text(AudioStep::find_device, devices.error()));
  const auto default_name = default_device_name(backend);
  std::vector<InputDevice> entries;
  entries.reserve(devices->size());
  for (const auto& device : *devices) entries.push_back(describe(backend, device, default_name));
  return entries;
}

}  // namespace murmurly::audio

namespace murmurly {

Json JsonCodec<audio::InputDevice>::write(const audio::InputDevice& device) {
  Json out = Json::object();
  out["name"] = device.name;
  out["isDefault"] = device.is_default;
  out["channels"] = device.channels;
  out["sampleRate"] = device.sample_rate;
  return out;
}

}  // namespace murmurly
