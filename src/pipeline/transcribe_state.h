#pragma once
// The dictation in progress: the running capture session and its start instant,
// each in its own slot behind its own mutex; the dictation state as one word;
// the queue that keeps shortcut presses and releases in order; and the file
// being transcribed. Copies share all of them.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "common/serial_queue.h"
#include "pipeline/dictation_status.h"

namespace murmurly {

namespace audio {
class CaptureSession;
}
namespace live {
class LiveDictation;
}
namespace transcripts {
struct RunningFile;
}

template <class T>
class SharedSlot {
 public:
  // Replaces the content; returns what was there.
  std::optional<T> exchange(std::optional<T> value) {
    std::lock_guard lock(cell_->mutex);
    std::swap(cell_->value, value);
    return value;
  }
  std::optional<T> take() { return exchange(std::nullopt); }
  bool occupied() const {
    std::lock_guard lock(cell_->mutex);
    return cell_->value.has_value();
  }
  std::optional<T> copy() const {
    std::lock_guard lock(cell_->mutex);
    return cell_->value;
  }
  // Stores `value` only when the slot is empty; true when it did.
  bool fill_if_empty(T value) {
    std::lock_guard lock(cell_->mutex);
    if (cell_->value) return false;
    cell_->value = std::move(value);
    return true;
  }
  // Empties the slot only when it holds `value`.
  void clear_if(const T& value) {
    std::lock_guard lock(cell_->mutex);
    if (cell_->value && *cell_->value == value) cell_->value.reset();
  }

 private:
  struct Cell {
    mutable std::mutex mutex;
    std::optional<T> value;
  };
  std::shared_ptr<Cell> cell_ = std::make_shared<Cell>();
};

struct TranscribeState {
  SharedSlot<std::shared_ptr<audio::CaptureSession>> active_capture;
  // The running capture's recognition while it records, if it has one.
  SharedSlot<std::shared_ptr<live::LiveDictation>> live;
  SharedSlot<std::chrono::steady_clock::time_point> started_at;
  std::shared_ptr<DictationStatus> status = std::make_shared<DictationStatus>();
  // The file the application is transcribing, if any (one at a time).
  SharedSlot<std::shared_ptr<transcripts::RunningFile>> file;
  SerialQueue key_actions;
};

}  // namespace murmurly
