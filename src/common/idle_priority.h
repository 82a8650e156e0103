#pragma once
// Work that must never hold up the user's own: it runs on a thread of its
// own at the scheduler's idle priority (SCHED_IDLE), which gets a processor
// only when nothing else wants it. Threads it starts (whisper.cpp's workers)
// inherit the priority. On an otherwise idle machine it runs as fast as at
// any other priority.
#include <exception>
#include <optional>
#include <thread>
#include <utility>

namespace murmurly {

// Puts the calling thread at idle priority; false where the system refuses.
bool lower_to_idle_priority();

// Runs `work` at idle priority on a new thread and returns its result once
// it has ended. An exception thrown by `work` is thrown here.
template <class Work>
auto run_at_idle_priority(Work work) -> decltype(work()) {
  using Value = decltype(work());
  std::optional<Value> value;
  std::exception_ptr error;
  std::thread runner([&] {
    lower_to_idle_priority();
    try {
      value.emplace(work());
    } catch (...) {
      error = std::current_exception();
    }
  });
  runner.join();
  if (error) std::rethrow_exception(error);
  return std::move(*value);
}

}  // namespace murmurly
