#include "pipeline/dictation_status.h"

namespace murmurly {

void DictationStatus::recording(EventBus& events) {
  std::lock_guard lock(mutex_);
  capturing_ = true;
  failed_ = false;
  publish_locked(events);
}

void DictationStatus::transcribing(EventBus& events) {
  std::lock_guard lock(mutex_);
  capturing_ = false;
  failed_ = false;
  ++recognitions_;
  publish_locked(events);
}

void DictationStatus::finished(EventBus& events, bool succeeded) {
  std::lock_guard lock(mutex_);
  // A recognition run without a capture before it (a test dictation, a
  // replay) was never counted.
  if (recognitions_ > 0) --recognitions_;
  failed_ = !succeeded;
  publish_locked(events);
}

void DictationStatus::failed(EventBus& events) {
  std::lock_guard lock(mutex_);
  capturing_ = false;
  failed_ = true;
  publish_locked(events);
}

void DictationStatus::cancelled(EventBus& events) {
  std::lock_guard lock(mutex_);
  capturing_ = false;
  failed_ = false;
  publish_locked(events);
}

std::string DictationStatus::state() const {
  std::lock_guard lock(mutex_);
  return state_locked();
}

std::string DictationStatus::state_locked() const {
  if (capturing_) return "recording";
  if (recognitions_ > 0) return "transcribing";
  if (failed_) return "error";
  return "idle";
}

void DictationStatus::publish_locked(EventBus& events) {
  std::string now = state_locked();
  if (now == published_) return;
  published_ = now;
  // Under the lock, so that listeners see the changes in the order they
  // happened; the bus never calls back into this object.
  Json payload = Json::object();
  payload["state"] = published_;
  events.emit(kDictationStateEvent, payload);
}

}  // namespace murmurly
