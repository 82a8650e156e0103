#pragma once
// The microphones the settings view offers.
#include <cstdint>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "platform/audio.h"

namespace murmurly::audio {

struct InputDevice {
  std::string name;  // "Unknown" when the platform gives none
  bool is_default = false;
  std::uint16_t channels = 1;     // 1 when the default format cannot be read
  std::uint32_t sample_rate = 0;  // 0 when the default format cannot be read

  bool operator==(const InputDevice&) const = default;
};

// Every capture device in the backend's order, duplicates included. A device
// is flagged default when its name equals the default device's name, so
// devices named alike are all flagged. Blocking.
Result<std::vector<InputDevice>> list_devices_blocking(platform::AudioBackend& backend);

}  // namespace murmurly::audio

namespace murmurly {

template <>
struct JsonCodec<audio::InputDevice> {
  static Json write(const audio::InputDevice& device);
};

}  // namespace murmurly
