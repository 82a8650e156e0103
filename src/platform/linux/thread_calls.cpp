/*
 * Queue and wake-up behind ThreadCalls: callers add work under the mutex and signal the eventfd,
 * and the owning thread polls it, drains it and takes the work.
 */
#include "platform/linux/thread_calls.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

namespace murmurly::platform {

Result<std::unique_ptr<ThreadCalls>> ThreadCalls::open(const char* purpose) {
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return fail(fmt::format("{}: {}", purpose, std::strerror(errno)));
  return std::unique_ptr<ThreadCalls>(new ThreadCalls(fd));
}

ThreadCalls::~ThreadCalls() { ::close(wake_fd_); }

std::optional<std::deque<std::function<void()>>> ThreadCalls::take() {
  std::lock_guard lock(mutex_);
  if (stopping_ && calls_.empty()) return std::nullopt;
  // The whole queue is moved out under the lock, so the calls themselves run without it.
  return std::exchange(calls_, {});
}

void ThreadCalls::drain() {
  std::uint64_t count = 0;
  // One read resets the counter, however many wakes it holds; being non-blocking, it returns at
  // once when there were none.
  [[maybe_unused]] auto drained = ::read(wake_fd_, &count, sizeof count);
}

void ThreadCalls::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake();
}

void ThreadCalls::wake() {
  const std::uint64_t one = 1;
  [[maybe_unused]] auto written = ::write(wake_fd_, &one, sizeof one);
}

}  // namespace murmurly::platform
