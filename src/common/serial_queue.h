#pragma once
// Runs tasks one at a time, in the order they were queued, on the threads of
// a task pool: a task never starts before the one queued ahead of it has
// returned. Copies share the same queue.
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "common/task_pool.h"

namespace murmurly {

class SerialQueue {
 public:
  // Never blocks the caller.
  void push(TaskPool& pool, std::function<void()> task);

 private:
  struct State {
    std::mutex mutex;
    std::deque<std::function<void()>> tasks;
    bool draining = false;
  };
  static void drain(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace murmurly
