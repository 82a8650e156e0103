#pragma once

// Work handed to a thread that owns a display connection and polls its own
// descriptors: a caller queues a function and waits for its result, and an
// eventfd in the thread's poll wakes it for the call.

#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>

#include "common/result.h"

namespace murmurly::platform {

class ThreadCalls {
 public:
  // `purpose` starts the error text when no eventfd can be had.
  static Result<std::unique_ptr<ThreadCalls>> open(const char* purpose);
  ~ThreadCalls();
  ThreadCalls(const ThreadCalls&) = delete;
  ThreadCalls& operator=(const ThreadCalls&) = delete;

  // Runs `work` on the thread and returns what it returned; from the thread
  // itself it would wait forever.
  template <class F>
  auto call(F work) -> decltype(work()) {
    auto task = std::make_shared<std::packaged_task<decltype(work())()>>(std::move(work));
    auto result = task->get_future();
    {
      std::lock_guard lock(mutex_);
      calls_.emplace_back([task] { (*task)(); });
    }
    wake();
    return result.get();
  }

  // For the thread: the calls queued since the last take, or nothing once
  // `stop` was asked and every queued call has been taken.
  std::optional<std::deque<std::function<void()>>> take();
  // The descriptor for the thread's poll; `drain` after the poll.
  int wake_fd() const { return wake_fd_; }
  void drain();
  // Asks the thread to end once the calls queued so far have run.
  void stop();

 private:
  explicit ThreadCalls(int wake_fd) : wake_fd_(wake_fd) {}
  void wake();

  const int wake_fd_;
  std::mutex mutex_;
  std::deque<std::function<void()>> calls_;
  bool stopping_ = false;
};

}  // namespace murmurly::platform
