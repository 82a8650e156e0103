#pragma once
// Hands work to the thread that runs the GTK main loop. GTK and WebKit may only
// be touched there, while the core calls the shell from its worker threads.
#include <functional>
#include <thread>

namespace murmurly::platform::gtk {

class MainThread {
 public:
  // The calling thread becomes the one work is handed to.
  MainThread() : owner_(std::this_thread::get_id()) {}

  bool is_current() const { return std::this_thread::get_id() == owner_; }

  // Runs `task` at once when called on the main thread, otherwise queues it on
  // the default main context. A queued task is dropped, never run elsewhere,
  // if the loop no longer runs.
  void run(std::function<void()> task) const;

  // Always queues, even from the main thread: for work that must not run
  // inside the caller's stack (a signal handler that is still on it).
  static void post(std::function<void()> task);

 private:
  std::thread::id owner_;
};

}  // namespace murmurly::platform::gtk
