#include "common/serial_queue.h"

#include <utility>

namespace murmurly {

void SerialQueue::push(TaskPool& pool, std::function<void()> task) {
  std::lock_guard lock(state_->mutex);
  state_->tasks.push_back(std::move(task));
  if (state_->draining) return;  // the running drain takes it in turn
  state_->draining = true;
  pool.spawn([state = state_] { drain(state); });
}

void SerialQueue::drain(const std::shared_ptr<State>& state) {
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(state->mutex);
      if (state->tasks.empty()) {
        state->draining = false;
        return;
      }
      task = std::move(state->tasks.front());
      state->tasks.pop_front();
    }
    try {
      task();
    } catch (...) {
      // A task that throws ends alone; the ones behind it still run.
    }
  }
}

}  // namespace murmurly
