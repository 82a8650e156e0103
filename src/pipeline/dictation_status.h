#pragma once
// The dictation state as one word, for status bars, the tray and the bus:
// "recording" while a capture runs (even while an earlier dictation is still
// being recognised), "transcribing" while any recognition runs, "error" from a
// failed dictation until the next capture event, and "idle" otherwise. Every
// change is published as the "dictation-state" event.
#include <mutex>
#include <string>

#include "common/events.h"

namespace murmurly {

inline constexpr const char* kDictationStateEvent = "dictation-state";

class DictationStatus {
 public:
  // A capture has started.
  void recording(EventBus& events);
  // A capture has ended and its recognition begins.
  void transcribing(EventBus& events);
  // A recognition has ended, with text or with an error.
  void finished(EventBus& events, bool succeeded);
  // A dictation failed before there was anything to recognise.
  void failed(EventBus& events);
  // A capture was thrown away.
  void cancelled(EventBus& events);

  std::string state() const;

 private:
  std::string state_locked() const;
  void publish_locked(EventBus& events);

  mutable std::mutex mutex_;
  bool capturing_ = false;
  int recognitions_ = 0;
  bool failed_ = false;
  std::string published_ = "idle";
};

}  // namespace murmurly
