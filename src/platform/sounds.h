#pragma once
// Short sounds the application gives as cues: a dictation starts, ends, fails.
// They go to the desktop's sound server like any other application's sounds.
#include <cstdint>
#include <span>

namespace murmurly::platform {

enum class Cue { start, stop, error };

class CuePlayer {
 public:
  virtual ~CuePlayer() = default;

  // Gets ready to play without delay (connects, hands the sounds over);
  // returns at once and may be called any number of times.
  virtual void prepare() = 0;
  // Plays the cue. Returns at once: nothing ever waits for a cue, and a cue
  // that cannot be played is simply not heard.
  virtual void play(Cue cue) = 0;
};

}  // namespace murmurly::platform
