/*
 * Creates throwaway home directories and runs a program as a child process that leads its own
 * process group, with its output sent to a log file. The group id equals the child's pid, so
 * signalling the negative pid reaches the helpers as well. Every question about the child's exit
 * goes through reap, which collects the status once and keeps it. A log kept inside an AppHome can
 * be read only while that home exists.
 */
#include "app_process.h"

#include "bus_names.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

#include <fmt/format.h>

extern char** environ;

namespace murmurly::testing {

Result<AppHome> AppHome::create(std::string_view name) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = fmt::format("{}/murmurly-{}-XXXXXX", tmp && *tmp ? tmp : "/tmp", name);
  // mkdtemp replaces the XXXXXX in place, so from here on pattern holds the real path.
  if (!::mkdtemp(pattern.data())) return fail(fmt::format("mkdtemp {}: {}", pattern, std::strerror(errno)));
  // Once home owns the directory, an early return below also removes it.
  AppHome home{std::filesystem::path(pattern)};
  std::error_code error;
  for (const auto& dir : {home.config_home(), home.data_home(), home.cache_home()}) {
    std::filesystem::create_directories(dir, error);
    if (error) return fail(fmt::format("cannot create {}: {}", dir.string(), error.message()));
  }
  return home;
}

// The exchange guarantees an empty path in the source, which its destructor takes as nothing to
// remove.
AppHome::AppHome(AppHome&& other) noexcept : root_(std::exchange(other.root_, {})) {}

AppHome::~AppHome() {
  if (root_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(root_, ignored);
}

std::map<std::string, std::string> AppHome::environment() const {
  return {
      {"HOME", root_.string()},
      {"XDG_CONFIG_HOME", config_home().string()},
      {"XDG_DATA_HOME", data_home().string()},
      {"XDG_CACHE_HOME", cache_home().string()},
      {"MURMURLY_TEST_CONTROL", control_socket().string()},
  };
}

Result<AppProcess> AppProcess::start(const Launch& launch) {
  // One instance per session bus: an earlier one on its way out must be gone.
  if (launch.is_application && std::getenv("DBUS_SESSION_BUS_ADDRESS")) TRY(wait_until_unowned(kAppBusName));
  // Built in three steps: inherit, unset, then set. A name both unset and given in
  // launch.environment therefore ends up set.
  std::map<std::string, std::string> environment;
  for (char** entry = environ; *entry; ++entry) {
    std::string_view text(*entry);
    // Only the first '=' splits, so A=b=c gives the name A and the value b=c.
    const auto equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    environment[std::string(text.substr(0, equals))] = std::string(text.substr(equals + 1));
  }
  for (const auto& name : launch.unset) environment.erase(name);
  for (const auto& [name, value] : launch.environment) environment[name] = value;

  // Everything the child needs is prepared before fork: after it only
  // async-signal-safe calls are allowed.
  std::vector<std::string> env_texts;
  for (const auto& [name, value] : environment) env_texts.push_back(name + "=" + value);
  std::vector<char*> envp;
  // Pointers are taken only after env_texts is complete, since growing the vector could move the
  // strings and leave them dangling.
  for (auto& text : env_texts) envp.push_back(text.data());
  envp.push_back(nullptr);
  std::vector<std::string> arg_texts{launch.executable.string()};
  arg_texts.insert(arg_texts.end(), launch.arguments.begin(), launch.arguments.end());
  std::vector<char*> argv;
  for (auto& text : arg_texts) argv.push_back(text.data());
  argv.push_back(nullptr);

  // Close-on-exec drops this descriptor in the child, while the copies made by dup2 lack the flag
  // and stay open.
  const int log_fd = ::open(launch.log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (log_fd < 0) return fail(fmt::format("cannot open {}: {}", launch.log_file.string(), std::strerror(errno)));
  const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);

  // Parent and child both call setpgid, so the group exists before start returns, whichever runs
  // first.
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(log_fd);
    ::close(null_fd);
    return fail(fmt::format("fork: {}", std::strerror(errno)));
  }
  // A failed execve is not reported by start: the child ends with exit code 127, which
  // wait_for_exit returns. _exit skips the exit handlers and stdio buffers copied from the test.
  if (pid == 0) {
    // Its own process group, so the web content processes it starts can be
    // stopped with it.
    ::setpgid(0, 0);
    ::dup2(null_fd, STDIN_FILENO);
    ::dup2(log_fd, STDOUT_FILENO);
    ::dup2(log_fd, STDERR_FILENO);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::setpgid(pid, pid);
  ::close(log_fd);
  ::close(null_fd);
  return AppProcess(pid, launch.log_file);
}

// The source keeps pid -1, so its destructor signals nothing.
AppProcess::AppProcess(AppProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), exit_code_(other.exit_code_), log_file_(std::move(other.log_file_)) {}

// A child not yet known to have exited gets SIGTERM and five seconds, then SIGKILL and a blocking
// reap so that no zombie remains.
AppProcess::~AppProcess() {
  if (pid_ <= 0) return;
  if (!exit_code_) {
    ::kill(-pid_, SIGTERM);
    if (!wait_for_exit(std::chrono::seconds(5))) {
      ::kill(-pid_, SIGKILL);
      reap(true);
    }
  }
  // Helpers that outlived the application itself.
  ::kill(-pid_, SIGKILL);
}

bool AppProcess::reap(bool block) {
  // A child can be waited for only once, so later calls must answer from the stored code.
  if (exit_code_) return true;
  int status = 0;
  pid_t done;
  do {
    done = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
  } while (done < 0 && errno == EINTR);
  // With WNOHANG, waitpid returns 0 while the child still runs.
  if (done != pid_) return false;
  // Death by SIGKILL, signal 9, gives 137.
  exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return true;
}

bool AppProcess::running() {
  return !reap(false);
}

std::optional<int> AppProcess::wait_for_exit(std::chrono::milliseconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  // The status is polled before the deadline is checked, so zero patience still makes one attempt.
  while (!reap(false)) {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return exit_code_;
}

bool AppProcess::wait_for_helpers(std::chrono::milliseconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  // Signal 0 delivers nothing and only tests whether the group has members. An exited but unreaped
  // child still counts, so call wait_for_exit or running first.
  while (::kill(-pid_, 0) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::string AppProcess::log() const {
  // The file is read afresh on each call, so this also works while the child is writing; a file
  // that cannot be opened gives an empty string.
  std::ifstream in(log_file_);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace murmurly::testing
