/*
 * Runs the ctl program as a child with pipes on its input and output and a temporary file for its
 * standard error. A reader thread splits the output into lines and queues them under a mutex, and
 * the waiting calls take them from that queue in order, parsed as JSON. The same mutex guards the
 * exit code, which also marks the child as reaped so that its process id is not signalled again.
 * Input has to be closed before waiting for a child that reads until end of input.
 */
#include "faults/ctl_session.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

extern char** environ;

namespace murmurly::testing {

namespace {

// The child's environment, built before fork: only async-signal-safe calls
// may run between fork and exec in a multi-threaded parent.
std::vector<std::string> child_environment(const CtlOptions& options) {
  // A map keeps one value per name. Later writes win: the inherited environment first, then the
  // configuration directory, then options.env, which can therefore override even HOME.
  std::map<std::string, std::string> env;
  for (char** entry = environ; *entry; ++entry) {
    std::string_view text(*entry);
    auto equals = text.find('=');
    // Splits at the first '=', so "A=b=c" gives A the value "b=c".
    if (equals != std::string_view::npos) env[std::string(text.substr(0, equals))] = text.substr(equals + 1);
  }
  env["XDG_CONFIG_HOME"] = options.config_home.string();
  env["HOME"] = options.config_home.string();
  for (const auto& [name, value] : options.env) {
    if (value) {
      env[name] = *value;
    } else {
      env.erase(name);
    }
  }
  std::vector<std::string> out;
  for (const auto& [name, value] : env) out.push_back(name + "=" + value);
  return out;
}

}  // namespace

CtlSession::CtlSession(const std::string& ctl_path, CtlOptions options) {
  char pattern[] = "/tmp/murmurly-ctl-stderr-XXXXXX";
  // mkstemp fills in the X's in place, so pattern holds the real file name afterwards.
  int error_fd = ::mkstemp(pattern);
  if (error_fd < 0) throw std::runtime_error("mkstemp failed");
  error_file_ = pattern;

  std::vector<std::string> env_text = child_environment(options);
  std::vector<char*> envp;
  // These pointers refer into env_text, which must stay unchanged until the fork.
  for (auto& entry : env_text) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string path = ctl_path;
  std::string mode = "run";
  char* argv[] = {path.data(), mode.data(), nullptr};

  int in[2], out[2];
  // Close-on-exec keeps the raw pipe ends out of the child, while the dup2 copies on 0 and 1
  // survive. A child holding its own input's write end would never see end of input.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(error_fd, 2);
    // Set after the fork so that only the child is limited. The limit also covers its standard
    // error file.
    if (options.file_size_limit) {
      ::signal(SIGXFSZ, SIG_IGN);  // kept across exec
      rlimit limit{*options.file_size_limit, *options.file_size_limit};
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(126);
    }
    if (options.run_as) {
      // The user id goes last, since dropping root first would take away the right to change
      // groups. Exit code 126 means this setup failed, 127 that exec did.
      if (::setgroups(0, nullptr) != 0 || ::setgid(options.run_as->second) != 0 ||
          ::setuid(options.run_as->first) != 0)
        ::_exit(126);
    }
    ::execve(argv[0], argv, envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(error_fd);
  // With the parent's copy of the output's write end closed, the reader sees end of file once the
  // child's side closes.
  input_fd_ = in[1];
  output_fd_ = out[0];
  reader_ = std::thread([this] { read_output(); });
}

// The order matters: the child must be dead for the reader to reach end of file and be joined, and
// the descriptor may close only after that thread has stopped reading it.
CtlSession::~CtlSession() {
  close_input();
  {
    std::lock_guard lock(mutex_);
    if (!exit_code_) ::kill(pid_, SIGKILL);
  }
  wait();
  if (reader_.joinable()) reader_.join();
  ::close(output_fd_);
  std::error_code ignored;
  std::filesystem::remove(error_file_, ignored);
}

void CtlSession::send(std::string_view line) {
  std::string text(line);
  text.push_back('\n');
  std::string_view rest = text;
  // A pipe may accept only part of the text, so the remainder is written again.
  while (!rest.empty()) {
    ssize_t n = ::write(input_fd_, rest.data(), rest.size());
    if (n <= 0) return;  // the child has gone; the test sees it in the output
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

void CtlSession::close_input() {
  if (input_fd_ >= 0) ::close(input_fd_);
  // Makes a second call harmless, as when the destructor follows an explicit close.
  input_fd_ = -1;
}

void CtlSession::read_output() {
  std::string pending;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(output_fd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // A read can end mid-line: after "one\ntw", "one" is queued and "tw" waits here for the rest.
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t eol;
    while ((eol = pending.find('\n')) != std::string::npos) {
      std::lock_guard lock(mutex_);
      lines_.push_back(pending.substr(0, eol));
      pending.erase(0, eol + 1);
      changed_.notify_all();
    }
  }
  std::lock_guard lock(mutex_);
  output_ended_ = true;
  changed_.notify_all();
}

std::optional<Json> CtlSession::next(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // Lines queued before the output ended are still handed out; nullopt comes only with an empty
  // queue.
  if (!changed_.wait_for(lock, timeout, [&] { return !lines_.empty() || output_ended_; }) || lines_.empty())
    return std::nullopt;
  std::string line = std::move(lines_.front());
  lines_.pop_front();
  lock.unlock();
  auto parsed = json::parse(line);
  if (!parsed) return Json(line);  // not JSON: handed over as a string for the failure message
  return *parsed;
}

std::optional<Json> CtlSession::wait_for(const std::function<bool(const Json&)>& wanted,
                                         std::chrono::milliseconds timeout) {
  // One deadline covers all the lines read, so unwanted lines don't extend the timeout.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto line = next(left);
    if (!line) return std::nullopt;
    // Lines that don't match are dropped, so answers must be asked for in the order they are
    // printed.
    if (wanted(*line)) return line;
  }
}

std::optional<Json> CtlSession::answer(std::string_view command, std::chrono::milliseconds timeout) {
  return wait_for(
      [&](const Json& line) {
        // next() hands over non-JSON lines as strings, hence the object check first.
        return line.is_object() && line.contains("command") && line["command"] == command;
      },
      timeout);
}

void CtlSession::kill(int signal) {
  std::lock_guard lock(mutex_);
  if (!exit_code_) ::kill(pid_, signal);
}

int CtlSession::wait() {
  {
    // The lock is released before waitpid blocks, so the reader can go on queueing lines
    // meanwhile.
    std::lock_guard lock(mutex_);
    if (exit_code_) return *exit_code_;
  }
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by SIGKILL (9) gives 137.
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::lock_guard lock(mutex_);
  exit_code_ = code;
  return code;
}

std::string CtlSession::error_output() const {
  std::ifstream in(error_file_);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::optional<std::pair<uid_t, gid_t>> unprivileged_user() {
  if (::geteuid() != 0) return std::nullopt;
  if (const passwd* nobody = ::getpwnam("nobody")) return std::pair{nobody->pw_uid, nobody->pw_gid};
  // Used when the system has no "nobody" entry.
  return std::pair<uid_t, gid_t>{65534, 65534};
}

}  // namespace murmurly::testing
