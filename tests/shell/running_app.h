#pragma once
// One running instance of an application built on the shell (the harness or
// the real program) in a private home, driven through its test control socket.
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app_process.h"
#include "common/json.h"
#include "control_client.h"

namespace murmurly::testing {

class RunningApp {
 public:
  // Starts `executable` with `arguments` and waits until the windows in
  // `windows` are ready: the main window's page loaded and its scripts run,
  // the overlay laid out. `unset` names variables of the test's environment
  // the program must not see.
  static Result<std::unique_ptr<RunningApp>> start(const std::filesystem::path& executable, const AppHome& home,
                                                   const std::map<std::string, std::string>& extra_environment = {},
                                                   const std::vector<std::string>& windows = {"main", "overlay"},
                                                   const std::vector<std::string>& unset = {},
                                                   const std::vector<std::string>& arguments = {});

  ControlClient& control() { return control_; }
  AppProcess& process() { return process_; }

  // Runs tests/shell/probes/<name>.js in the window's page; `input` reaches it
  // as the JSON text `input`. Probes answer with a JSON text, because the web
  // view does not keep the key order of objects it hands back.
  Result<Json> probe(std::string_view window, std::string_view name, const Json& input = Json::object());

  // Posts bridge messages from the page (texts as they are, anything else as a
  // JSON value) and collects the shell's answers for `ids`: [{id, ok, value}].
  Result<Json> post(std::string_view window, const Json& messages, const Json& ids,
                    std::chrono::milliseconds patience = std::chrono::seconds(10));

  // Calls a core command or a shell operation the way a page does; the answer
  // as {ok, value}.
  Result<Json> invoke(std::string_view window, std::string_view command, const Json& args = Json::object());
  // Calls a core command with no page (while the main window is in the tray,
  // say); the answer as {ok, value}.
  Result<Json> call_core(std::string_view command, const Json& args = Json::object()) {
    return control_.invoke(command, args);
  }
  // What the overlay draws now (see ControlClient::overlay).
  Result<Json> overlay() { return control_.overlay(); }
  Result<Json> shell_operation(std::string_view window, std::string_view operation, const Json& args = Json::object());

  Result<Json> window_state(std::string_view window) { return control_.window_state(window); }

  // Closes the main window the way its close button does and waits for the
  // process to end; its exit code.
  Result<int> close_main_window(std::chrono::milliseconds patience = std::chrono::seconds(10));

 private:
  RunningApp(AppProcess process, ControlClient control) : process_(std::move(process)), control_(std::move(control)) {}
  Result<Json> call(std::string_view window, const char* kind, std::string_view name, const Json& args);

  AppProcess process_;
  ControlClient control_;
  std::int64_t next_id_ = 1'000'000'000;
};

}  // namespace murmurly::testing
