#pragma once
// Holds a PulseAudio threaded main loop's lock for a scope: every call into
// the loop's context from another thread must hold it.
#include <pulse/thread-mainloop.h>

namespace murmurly::platform {

class PulseLoopLock {
 public:
  explicit PulseLoopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
  ~PulseLoopLock() { pa_threaded_mainloop_unlock(loop_); }
  PulseLoopLock(const PulseLoopLock&) = delete;
  PulseLoopLock& operator=(const PulseLoopLock&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

}  // namespace murmurly::platform
