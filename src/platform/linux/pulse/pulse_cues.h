#pragma once
// The dictation cues played through the desktop sound server (PulseAudio, or
// PipeWire through its PulseAudio compatibility). The sounds are handed to the
// server once, into its sample cache; a cue is then one request that the
// server plays at once into the default output (PULSE_SINK chooses another).
#include <memory>

#include "platform/sounds.h"

namespace murmurly::platform {

std::shared_ptr<CuePlayer> create_pulse_cue_player();

}  // namespace murmurly::platform
