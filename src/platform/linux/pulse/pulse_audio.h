#pragma once
// Audio input through the desktop sound server's client library: PulseAudio,
// or PipeWire through its PulseAudio compatibility.
#include <memory>

#include "platform/audio.h"

namespace murmurly::platform {

std::shared_ptr<AudioBackend> create_pulse_audio_backend();

}  // namespace murmurly::platform
