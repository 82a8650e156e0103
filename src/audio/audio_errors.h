#pragma once
// How audio failures read to the user. The texts are the same whatever the
// backend; only the backend's own description inside "{}" differs.
#include <string>
#include <string_view>

#include "platform/audio.h"

namespace murmurly::audio {

inline constexpr std::string_view kNoDefaultInputDevice = "no default input device";
inline constexpr std::string_view kUnsupportedSampleFormat = "unsupported sample format";
inline constexpr std::string_view kNoAudioBackend = "audio input is not available: no sound system backend was set up";

// Which step failed: the same kind of failure reads differently in each.
enum class AudioStep { find_device, read_format, open_stream, start_stream };

std::string failure_text(AudioStep step, const platform::AudioError& error);

// The line a failing stream leaves on standard error; the recording goes on.
void log_stream_error(const std::string& description);

}  // namespace murmurly::audio
