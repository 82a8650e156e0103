#pragma once
// An elastic pool of worker threads. A task that waits (a network request, a
// recording, a download) holds one thread, and the pool starts another for the
// next task, so no task can starve the others; idle threads are reused and end
// after a while. Two pools exist: one for command tasks, one for blocking work.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace murmurly {

class TaskPool {
 public:
  TaskPool(std::string name, std::size_t max_threads);
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Runs the task on a pool thread; never blocks the caller.
  void spawn(std::function<void()> task);

  // Runs fn on a pool thread and waits for its result.
  template <class F>
  std::invoke_result_t<F> run(F fn) {
    using R = std::invoke_result_t<F>;
    auto job = std::make_shared<std::packaged_task<R()>>(std::move(fn));
    auto result = job->get_future();
    spawn([job] { (*job)(); });
    return result.get();
  }

  std::size_t thread_count() const;

  // Lets the queued tasks run and returns once every thread has ended, as the
  // destructor does; for an owner whose tasks use what it destroys before
  // the pool. A task spawned afterwards still runs, on a thread that ends
  // with it.
  void finish();

 private:
  void worker_loop();

  std::string name_;
  std::size_t max_threads_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  std::condition_variable all_done_;
  std::size_t idle_ = 0;
  std::size_t live_ = 0;
  bool stopping_ = false;
};

}  // namespace murmurly
