/*
 * Drives the application over a Unix stream socket, with one line of JSON for each request and one
 * for its answer. The operations build an object whose "op" names the action and pass it to
 * request(), which sends it, blocks in read_line() and unwraps the answer. Messages carry no
 * number to match them by, so answers are paired with requests purely by order, and one client
 * must not be used from two threads at once. The object owns its descriptor; -1 marks one that was
 * moved from.
 */
#include "control_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include <fmt/format.h>

namespace murmurly::testing {
namespace {

using Clock = std::chrono::steady_clock;

Result<int> try_connect(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  // The terminator must fit too, hence >=: where sun_path has 108 bytes, the longest path accepted
  // is 107.
  if (text.size() >= sizeof(address.sun_path)) return fail(fmt::format("socket path too long: {}", text));
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(fmt::format("socket: {}", std::strerror(errno)));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    // Saved first because close() may overwrite errno.
    const int error = errno;
    ::close(fd);
    return fail(fmt::format("connect {}: {}", text, std::strerror(error)));
  }
  return fd;
}

}  // namespace

Result<ControlClient> ControlClient::connect(const std::filesystem::path& socket_path,
                                             std::chrono::milliseconds patience) {
  const auto deadline = Clock::now() + patience;
  std::string last_error;
  while (true) {
    auto fd = try_connect(socket_path);
    if (fd) return ControlClient(*fd);
    last_error = fd.error();
    // Tested after the attempt, so zero patience still tries once, and last_error holds the latest
    // reason when the loop ends.
    if (Clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return fail(fmt::format("the application never opened its control socket: {}", last_error));
}

// Leaving -1 in the source keeps its destructor from closing the descriptor that now belongs here.
ControlClient::ControlClient(ControlClient&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), buffered_(std::move(other.buffered_)), timeout_(other.timeout_) {}

ControlClient& ControlClient::operator=(ControlClient&& other) noexcept {
  // Without this test, a self-move would close the descriptor still in use.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    buffered_ = std::move(other.buffered_);
    timeout_ = other.timeout_;
  }
  return *this;
}

ControlClient::~ControlClient() {
  if (fd_ >= 0) ::close(fd_);
}

// Returns one line without its newline. Bytes read past it stay in buffered_ for the next call:
// after "a\nb" arrives, this returns "a" and keeps "b". The deadline covers the whole line, not
// each read.
Result<std::string> ControlClient::read_line() {
  const auto deadline = Clock::now() + timeout_;
  while (true) {
    if (auto end = buffered_.find('\n'); end != std::string::npos) {
      std::string line = buffered_.substr(0, end);
      buffered_.erase(0, end + 1);
      return line;
    }
    // The cast truncates, so less than a millisecond left counts as timed out.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return fail("no answer from the application in time");
    pollfd waiting{fd_, POLLIN, 0};
    const int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    char chunk[4096];
    const ssize_t got = ::read(fd_, chunk, sizeof(chunk));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return fail("the application closed the control connection");
    buffered_.append(chunk, static_cast<std::size_t>(got));
  }
}

// Fails on a transport error, on a malformed answer and when the application reports failure, so
// callers see a single kind of error.
Result<Json> ControlClient::request(const Json& request) {
  if (fd_ < 0) return fail("not connected");
  const std::string line = json::dump(request) + "\n";
  std::size_t sent = 0;
  while (sent < line.size()) {
    // A stream socket may take only part of the line, so the loop resumes at the first unsent
    // byte. MSG_NOSIGNAL turns a closed peer into an error here instead of a SIGPIPE that would
    // end the test process.
    const ssize_t wrote = ::send(fd_, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return fail(fmt::format("cannot send to the application: {}", std::strerror(errno)));
    sent += static_cast<std::size_t>(wrote);
  }
  auto text = TRY(read_line());
  auto answer = TRY(json::parse(text));
  if (!answer.is_object() || !answer.contains("ok")) return fail(fmt::format("malformed answer: {}", text));
  if (answer["ok"] != true) return fail(answer.value("error", std::string("(no error text)")));
  // A success without a value is valid: {"ok":true} yields null.
  return answer.value("value", Json(nullptr));
}

Result<Json> ControlClient::eval(std::string_view window, std::string_view script, const Json& args) {
  Json message = Json::object();
  message["op"] = "eval";
  message["window"] = std::string(window);
  message["script"] = std::string(script);
  message["args"] = args;
  return request(message);
}

Status ControlClient::snapshot(std::string_view window, const std::filesystem::path& png) {
  Json message = Json::object();
  message["op"] = "snapshot";
  message["window"] = std::string(window);
  message["path"] = png.string();
  TRY(request(message));
  return {};
}

Result<Json> ControlClient::window_state(std::string_view window) {
  Json message = Json::object();
  message["op"] = "window";
  message["window"] = std::string(window);
  return request(message);
}

Status ControlClient::wait_loaded(std::string_view window) {
  Json message = Json::object();
  message["op"] = "wait-loaded";
  message["window"] = std::string(window);
  TRY(request(message));
  return {};
}

Result<Json> ControlClient::overlay() { return request(Json{{"op", "overlay"}}); }

Status ControlClient::overlay_snapshot(const std::filesystem::path& png, bool composited) {
  // Shares the "snapshot" operation with snapshot(), but fixes the window and adds the
  // "composited" flag.
  TRY(request(Json{{"op", "snapshot"}, {"window", "overlay"}, {"path", png.string()}, {"composited", composited}}));
  return {};
}

Status ControlClient::emit(std::string_view event, const Json& payload) {
  TRY(request(Json{{"op", "emit"}, {"event", std::string(event)}, {"payload", payload}}));
  return {};
}

Result<Json> ControlClient::invoke(std::string_view command, const Json& args) {
  return request(Json{{"op", "invoke"}, {"command", std::string(command)}, {"args", args}});
}

// Passing the returned last as the next `after` continues from there. Missing fields become an
// empty list and 0.
Result<ControlClient::Events> ControlClient::events_after(std::int64_t after) {
  Json answer = TRY(request(Json{{"op", "events"}, {"after", after}}));
  Events events;
  events.list = answer.value("events", Json::array());
  events.last = answer.value("last", std::int64_t{0});
  return events;
}

Result<Json> ControlClient::timings() { return request(Json{{"op", "timings"}}); }

}  // namespace murmurly::testing
