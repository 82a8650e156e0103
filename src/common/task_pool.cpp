/*
 * Grows and shrinks a set of detached worker threads around one task queue. The mutex guards the
 * queue and the counters: spawn adds a task and wakes or starts a worker, worker_loop runs tasks
 * unlocked, and finish waits for the live count to reach zero.
 */
#include "common/task_pool.h"

#include <chrono>

namespace murmurly {

namespace {
constexpr auto kIdleLifetime = std::chrono::seconds(10);
}

TaskPool::TaskPool(std::string name, std::size_t max_threads)
    : name_(std::move(name)), max_threads_(max_threads == 0 ? 1 : max_threads) {}

TaskPool::~TaskPool() { finish(); }

void TaskPool::finish() {
  // Queued tasks still run.
  std::unique_lock lock(mutex_);
  stopping_ = true;
  wake_.notify_all();
  all_done_.wait(lock, [this] { return live_ == 0; });
}

void TaskPool::spawn(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(task));
  // With one idle worker and two queued tasks, 1 >= 2 fails and a thread is added, unless the
  // limit is reached.
  if (idle_ >= queue_.size() || live_ >= max_threads_) {
    wake_.notify_one();
    return;
  }
  ++live_;
  std::thread([this] { worker_loop(); }).detach();
}

std::size_t TaskPool::thread_count() const {
  std::lock_guard lock(mutex_);
  return live_;
}

void TaskPool::worker_loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (queue_.empty()) {
      ++idle_;
      bool woke = wake_.wait_for(lock, kIdleLifetime, [this] { return stopping_ || !queue_.empty(); });
      --idle_;
      // A false woke means the idle time ran out with nothing queued.
      if (!woke || (stopping_ && queue_.empty())) break;
    }
    auto task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // destroy captures outside the lock
    lock.lock();
  }
  if (--live_ == 0) all_done_.notify_all();
}

}  // namespace murmurly
