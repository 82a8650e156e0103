#pragma once
// The dictation's sounds, with the `playSounds` setting on: a start cue once
// the microphone is open, a stop cue once it is closed, an error cue when a
// dictation fails. Every call returns at once; nothing waits for a cue.
#include <chrono>

#include "runtime/app_handle.h"

namespace murmurly {

namespace audio {
class CaptureSession;
}

namespace cues {

// The part of a recording silenced after the start cue is asked for: the cue
// itself and its way through the sound server, the speakers and the
// microphone back into the recording.
inline constexpr std::chrono::milliseconds kStartCueSilence{150};

// Plays the start cue and silences what `session` records of it.
void capture_opened(AppHandle& app, audio::CaptureSession& session);
void capture_ended(AppHandle& app);
void dictation_failed(AppHandle& app);

// Gets the sounds ready when they are on, so that the first cue is not late.
void prepare(AppHandle& app);

}  // namespace cues
}  // namespace murmurly
