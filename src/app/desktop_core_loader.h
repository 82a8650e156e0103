#pragma once
// The desktop program's core while it loads, and the loading itself.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/desktop_core.h"
#include "common/result.h"

namespace murmurly {

// Finds the core module, loads it with its libraries and starts the core.
// Blocks meanwhile; meant for a thread of its own.
Result<std::unique_ptr<DesktopCore>> load_desktop_core();

// Stands in for the core until it has loaded. The pages' calls wait, in the
// order they came, and go to the core once it is there; if it cannot load,
// they fail with the reason. Safe from any thread.
class LoadingCore {
 public:
  LoadingCore() = default;
  LoadingCore(const LoadingCore&) = delete;
  LoadingCore& operator=(const LoadingCore&) = delete;

  // As DesktopCore::dispatch. A waiting call is always taken (true); should
  // it name no command, it is answered with the core's text for that.
  bool dispatch(std::string_view command, Json args, platform::ShellConfig::Reply reply);
  // Only asked after dispatch() said false, which only the loaded core says.
  std::string unknown_command_text(std::string_view command);

  // The outcome of loading. A loaded core is attached to `shell` and set up
  // before the waiting calls go to it.
  void loaded(Result<std::unique_ptr<DesktopCore>> core, platform::Shell& shell);

  // Detaches a loaded core from the shell, which is about to go.
  void detach();

  // Why the core could not load, once that is known.
  std::optional<std::string> load_error();

 private:
  struct WaitingCall {
    std::string command;
    Json args;
    platform::ShellConfig::Reply reply;
  };

  static void send(DesktopCore& core, WaitingCall call);

  std::mutex mutex_;
  std::unique_ptr<DesktopCore> core_;
  std::optional<std::string> error_;
  std::vector<WaitingCall> waiting_;
};

}  // namespace murmurly
