#pragma once
// Runs the real application binary for a test: in a private home of its own,
// with its output kept in a file, and stopped when the test is done with it.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace murmurly::testing {

// A temporary home for one application under test: its own XDG directories, so
// no test reads or writes the user's data, and the path of its control socket.
// Removed with everything in it when destroyed.
class AppHome {
 public:
  static Result<AppHome> create(std::string_view name);
  AppHome(AppHome&& other) noexcept;
  AppHome& operator=(AppHome&&) = delete;
  AppHome(const AppHome&) = delete;
  ~AppHome();

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path config_home() const { return root_ / "config"; }
  std::filesystem::path data_home() const { return root_ / "data"; }
  std::filesystem::path cache_home() const { return root_ / "cache"; }
  std::filesystem::path control_socket() const { return root_ / "control.sock"; }
  std::filesystem::path log_file() const { return root_ / "app.log"; }

  // HOME, XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_CACHE_HOME and MURMURLY_TEST_CONTROL.
  std::map<std::string, std::string> environment() const;

 private:
  explicit AppHome(std::filesystem::path root) : root_(std::move(root)) {}
  std::filesystem::path root_;
};

struct Launch {
  std::filesystem::path executable;
  std::vector<std::string> arguments;
  // Added to (or replacing) the test's own environment.
  std::map<std::string, std::string> environment;
  std::vector<std::string> unset;
  // Standard output and standard error both go here.
  std::filesystem::path log_file;
  // The application (or a program built on its shell) runs once per session
  // bus: it starts only when no earlier instance owns the name any more.
  // Other programs (murmurly-ctl, say) start at once.
  bool is_application = true;
};

class AppProcess {
 public:
  static Result<AppProcess> start(const Launch& launch);
  AppProcess(AppProcess&& other) noexcept;
  AppProcess& operator=(AppProcess&&) = delete;
  AppProcess(const AppProcess&) = delete;
  // Stops the process and its helpers (the web content processes) if still running.
  ~AppProcess();

  pid_t pid() const { return pid_; }
  bool running();
  // The exit code (128 + signal number when killed by a signal), or nullopt
  // if it is still running when `patience` ends.
  std::optional<int> wait_for_exit(std::chrono::milliseconds patience);
  // Waits for the helper processes it started (web content, network) to end
  // on their own after it has exited; they may still be saving web data.
  bool wait_for_helpers(std::chrono::milliseconds patience);
  std::string log() const;

 private:
  AppProcess(pid_t pid, std::filesystem::path log_file) : pid_(pid), log_file_(std::move(log_file)) {}
  bool reap(bool block);

  pid_t pid_ = -1;
  std::optional<int> exit_code_;
  std::filesystem::path log_file_;
};

}  // namespace murmurly::testing
