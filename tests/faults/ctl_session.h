#pragma once
// `murmurly-ctl run` as a live child process: calls are written to its
// standard input while the test goes on, and its output lines are read as
// they come. The child can be started with a file size limit or as another
// user, and killed at any moment.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/json.h"

namespace murmurly::testing {

struct CtlOptions {
  std::filesystem::path config_home;  // XDG_CONFIG_HOME (and HOME)
  // Changes to the inherited environment; nullopt removes the variable.
  std::map<std::string, std::optional<std::string>> env;
  // RLIMIT_FSIZE in bytes. SIGXFSZ is ignored, so a write past it fails with
  // EFBIG ("File too large") as on a full disk, instead of killing the child.
  std::optional<std::uint64_t> file_size_limit;
  // Runs the child as this user and group (the caller must be root).
  std::optional<std::pair<uid_t, gid_t>> run_as;
};

class CtlSession {
 public:
  CtlSession(const std::string& ctl_path, CtlOptions options);
  ~CtlSession();
  CtlSession(const CtlSession&) = delete;
  CtlSession& operator=(const CtlSession&) = delete;

  // One line of input: "<command> [<json-args>]", "sleep <s>", ...
  void send(std::string_view line);
  void close_input();

  // The next output line (parsed), or nullopt when none comes in time or
  // the output has ended.
  std::optional<Json> next(std::chrono::milliseconds timeout);
  // Reads lines until one satisfies `wanted`; returns it.
  std::optional<Json> wait_for(const std::function<bool(const Json&)>& wanted, std::chrono::milliseconds timeout);
  // The answer line of the next call named `command` ({"command": .., "result"|"error": ..}).
  std::optional<Json> answer(std::string_view command, std::chrono::milliseconds timeout);

  // The child's process id, to read what it uses.
  pid_t pid() const { return pid_; }

  void kill(int signal);
  // Waits for the child to end: its exit code, or 128 + the signal.
  int wait();
  // Everything the child wrote to standard error (complete once it ended).
  std::string error_output() const;

 private:
  void read_output();

  pid_t pid_ = -1;
  int input_fd_ = -1;
  int output_fd_ = -1;
  std::filesystem::path error_file_;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> lines_;
  bool output_ended_ = false;
  std::optional<int> exit_code_;
};

// A uid/gid pair without write access to files the test creates as root
// ("nobody"), or nullopt when the test does not run as root.
std::optional<std::pair<uid_t, gid_t>> unprivileged_user();

}  // namespace murmurly::testing
