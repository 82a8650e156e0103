/*
 * Starts the program under test, waits until its windows are usable and then drives it by
 * evaluating probe scripts in its pages. Commands and shell operations share one path: call builds
 * a bridge message with a fresh id, post gives it to the post_and_collect probe, and probe runs
 * that script over the control connection and parses the JSON text it returns. Message ids come
 * from one counter that call and close_main_window both advance. Failures travel back as errors in
 * the Result.
 */
#include "running_app.h"

#include <fstream>
#include <iterator>

#include <fmt/format.h>

namespace murmurly::testing {

// The order matters: the process has to run before its control socket can be reached, and a window
// has to be loaded before a probe can run in its page.
Result<std::unique_ptr<RunningApp>> RunningApp::start(const std::filesystem::path& executable, const AppHome& home,
                                                      const std::map<std::string, std::string>& extra_environment,
                                                      const std::vector<std::string>& windows,
                                                      const std::vector<std::string>& unset,
                                                      const std::vector<std::string>& arguments) {
  Launch launch;
  launch.unset = unset;
  launch.executable = executable;
  launch.arguments = arguments;
  launch.environment = home.environment();
  // An entry of the caller replaces one of the home with the same name.
  for (const auto& [name, value] : extra_environment) launch.environment[name] = value;
  launch.log_file = home.log_file();
  auto process = TRY(AppProcess::start(launch));
  auto control = ControlClient::connect(home.control_socket());
  if (!control) {
    return fail(fmt::format("{}\n--- application output ---\n{}", control.error(), process.log()));
  }
  // The constructor is private, so std::make_unique could not call it.
  std::unique_ptr<RunningApp> app(new RunningApp(std::move(process), std::move(*control)));
  for (const auto& window : windows) {
    if (auto loaded = app->control_.wait_loaded(window); !loaded) {
      return fail(fmt::format("the {} window did not get ready: {}", window, loaded.error()));
    }
    if (window == "overlay") continue;  // drawn by the shell: no page
    auto ready = app->probe(window, "page_ready");
    if (!ready || *ready != "ready") {
      return fail(fmt::format("the {} page never became ready: {}", window, ready ? json::dump(*ready) : ready.error()));
    }
  }
  return app;
}

Result<Json> RunningApp::probe(std::string_view window, std::string_view name, const Json& input) {
  const std::filesystem::path file = std::filesystem::path(MURMURLY_SHELL_PROBES_DIR) / fmt::format("{}.js", name);
  std::ifstream in(file);
  if (!in) return fail(fmt::format("no probe {}", file.string()));
  const std::string script{std::istreambuf_iterator<char>(in), {}};
  Json args = Json::object();
  // The input is a JSON text inside JSON: {"count":1} travels as a string that the script parses
  // itself.
  args["input"] = json::dump(input);
  auto answer = TRY(control_.eval(window, script, args));
  if (!answer.is_string()) return fail(fmt::format("probe {} answered {}, not a JSON text", name, json::dump(answer)));
  return json::parse(answer.get<std::string>());
}

Result<Json> RunningApp::post(std::string_view window, const Json& messages, const Json& ids,
                              std::chrono::milliseconds patience) {
  Json input = Json::object();
  input["messages"] = messages;
  input["ids"] = ids;
  input["waitMs"] = patience.count();
  return probe(window, "post_and_collect", input);
}

Result<Json> RunningApp::call(std::string_view window, const char* kind, std::string_view name, const Json& args) {
  // The counter starts at 1000000000, far above the ids a page counts from 1, so an answer is not
  // mistaken for one to the page's own call.
  const std::int64_t id = next_id_++;
  Json message = Json::object();
  message["id"] = id;
  message[kind] = std::string(name);
  message["args"] = args;
  auto answers = TRY(post(window, Json::array({json::dump(message)}), Json::array({id})));
  // No answer and two answers are both errors, which lets tests rely on exactly one.
  if (answers.size() != 1) return fail(fmt::format("expected one answer to {}, got {}", name, json::dump(answers)));
  return answers[0];
}

// A nonzero exit code is still a successful Result, so callers check the number themselves. The
// two waits each get the full patience: with the default, up to 10 s for the process and 10 s more
// for its helpers.
Result<int> RunningApp::close_main_window(std::chrono::milliseconds patience) {
  Json close = Json::object();
  close["id"] = next_id_++;
  close["shell"] = "window.close";
  // No answer is awaited: the page may be gone before it could arrive.
  (void)post("main", Json::array({json::dump(close)}), Json::array(), std::chrono::milliseconds(0));
  const auto exit_code = process_.wait_for_exit(patience);
  if (!exit_code) return fail("the application still runs after its main window was closed");
  if (!process_.wait_for_helpers(patience)) {
    return fail("the application's web helper processes still run after it ended");
  }
  return *exit_code;
}

Result<Json> RunningApp::invoke(std::string_view window, std::string_view command, const Json& args) {
  return call(window, "cmd", command, args);
}

Result<Json> RunningApp::shell_operation(std::string_view window, std::string_view operation, const Json& args) {
  return call(window, "shell", operation, args);
}

}  // namespace murmurly::testing
