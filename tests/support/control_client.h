#pragma once
// Client of the shell's test control socket (MURMURLY_TEST_CONTROL): drives the
// real web views of a running application the way a person's browser
// automation would.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"

namespace murmurly::testing {

class ControlClient {
 public:
  // Connects, retrying until the application is listening or `patience` ends.
  static Result<ControlClient> connect(const std::filesystem::path& socket_path,
                                       std::chrono::milliseconds patience = std::chrono::seconds(20));
  ControlClient(ControlClient&& other) noexcept;
  ControlClient& operator=(ControlClient&& other) noexcept;
  ControlClient(const ControlClient&) = delete;
  ControlClient& operator=(const ControlClient&) = delete;
  ~ControlClient();

  // Sends one request and waits for its answer; the answer's value, or its
  // error text.
  Result<Json> request(const Json& request);

  // `script` is the body of an async function; `args` become its parameters.
  Result<Json> eval(std::string_view window, std::string_view script, const Json& args = Json::object());
  Status snapshot(std::string_view window, const std::filesystem::path& png);
  Result<Json> window_state(std::string_view window);
  // For "overlay": until it is ready to show (its fonts registered).
  Status wait_loaded(std::string_view window);

  // The overlay, which has no page: what it draws now (state, line, bars,
  // words, size, font), and a picture of it as a compositor shows it
  // (`composited`) or as a screen without one does.
  Result<Json> overlay();
  Status overlay_snapshot(const std::filesystem::path& png, bool composited = true);

  // Sends an event the way the core does (the shell's event delivery).
  Status emit(std::string_view event, const Json& payload);
  // Calls a core command the way a page does, needing no page: {ok, value}.
  Result<Json> invoke(std::string_view command, const Json& args = Json::object());
  // The events the shell delivered after the one numbered `after` (0: all
  // it kept), each {seq, name, payload}, and the number of the last one.
  struct Events {
    Json list = Json::array();
    std::int64_t last = 0;
  };
  Result<Events> events_after(std::int64_t after);
  // When the stages of the start happened (milliseconds since the epoch).
  Result<Json> timings();

  void set_timeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }

 private:
  explicit ControlClient(int fd) : fd_(fd) {}
  Result<std::string> read_line();

  int fd_ = -1;
  std::string buffered_;
  std::chrono::milliseconds timeout_ = std::chrono::seconds(30);
};

}  // namespace murmurly::testing
