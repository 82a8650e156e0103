#pragma once
// The microphone test of the settings view: how loud the microphone is now.
#include <chrono>
#include <optional>
#include <string>

#include "common/result.h"
#include "platform/audio.h"

namespace murmurly::audio {

inline constexpr std::chrono::milliseconds kLevelCheckWindow{700};

// Listens to the named device (else the default one) for `window` and returns
// the largest absolute sample value heard, across all channels: 0 to 1 for
// integer devices, possibly more for float ones; 0 in silence. Blocking.
Result<float> level_check(platform::AudioBackend& backend, const std::optional<std::string>& device_name,
                          std::chrono::milliseconds window = kLevelCheckWindow);

}  // namespace murmurly::audio
