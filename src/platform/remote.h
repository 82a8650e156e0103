#pragma once
// The running application as another process reaches it: the verbs of
// murmurly-ctl and of the desktop's key bindings. One instance of the
// application runs per desktop session; its backend says how it is found.
#include <functional>
#include <memory>
#include <string>

#include "common/result.h"

namespace murmurly::platform {

inline constexpr const char* kNotRunningText = "Murmurly is not running";

class RemoteApp {
 public:
  enum class Verb { press, release, toggle, cancel, show, quit };

  virtual ~RemoteApp() = default;

  virtual Status call(Verb verb) = 0;
  virtual Result<std::string> state() = 0;
  // Calls `on_state` with the state now and then with every change, until the
  // application goes away (then fails with kNotRunningText) or the
  // connection fails.
  virtual Status follow_state(const std::function<void(const std::string& state)>& on_state) = 0;
};

// Fails with exactly kNotRunningText when no instance runs.
Result<std::unique_ptr<RemoteApp>> connect_to_running_app();

}  // namespace murmurly::platform
