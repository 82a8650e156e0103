/*
 * Runs commands on a core inside this process and prints JSON, one value per line, on standard
 * output. run_commands() picks the mode: `transcribe` goes to transcribe_main(), while `call` and
 * `run` share one FrontEnd and one Output. Each call passes through run_call(), which turns the
 * handler's callback into a blocking wait. Event lines can appear between the answers, so a reader
 * tells them apart by their keys.
 */
#include "app/ctl_commands.h"

#include <chrono>
#include <cstdio>
#include <future>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/ctl_transcribe.h"
#include "app/front_end.h"
#include "common/json.h"

namespace murmurly {
namespace {

// Answers from background threads and events share standard output; the lock and the single write
// of text plus newline keep each line whole.
class Output {
 public:
  void line(const Json& value) {
    std::lock_guard lock(mutex_);
    std::string text = json::dump(value);
    text.push_back('\n');
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }

 private:
  std::mutex mutex_;
};

struct Call {
  std::string command;
  Json args = Json::object();
};

// Splits at the first blank: `get_settings` alone gets an empty object as its arguments, and so
// does a name followed only by blanks. Anything else after the name must parse as a JSON object.
Result<Call> parse_call(std::string_view text) {
  auto space = text.find_first_of(" \t");
  Call call{std::string(text.substr(0, space))};
  if (space != std::string_view::npos) {
    auto rest = text.substr(space + 1);
    if (rest.find_first_not_of(" \t\r") != std::string_view::npos) {
      call.args = TRY(json::parse(rest));
      if (!call.args.is_object()) return fail("arguments must be a JSON object");
    }
  }
  if (call.command.empty()) return fail("no command given");
  return call;
}

// Runs one call and waits for its single answer.
Result<Json> run_call(FrontEnd& app, const Call& call) {
  std::promise<Result<Json>> answer;
  auto future = answer.get_future();
  // The callback refers to the local promise, which stays alive because this function waits in
  // get() until the answer is set.
  bool started = app.handler().dispatch(call.command, call.args,
                                        [&answer](Result<Json> r) { answer.set_value(std::move(r)); });
  if (!started) return fail(CommandHandler::unknown_command_text(call.command));
  return future.get();
}

// Exit code 2 is for a wrong number of arguments, 1 for bad JSON or a failed command.
int call_once(FrontEnd& app, Output& out, int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::fputs(kCtlUsage, stderr);
    return 2;
  }
  Call call{argv[2]};
  if (argc == 4) {
    auto args = json::parse(argv[3]);
    if (!args || !args->is_object()) {
      fmt::print(stderr, "invalid arguments: {}\n", args ? "arguments must be a JSON object" : args.error());
      return 1;
    }
    call.args = std::move(*args);
  }
  auto result = run_call(app, call);
  if (!result) {
    fmt::print(stderr, "{}\n", result.error());
    return 1;
  }
  out.line(*result);
  return 0;
}

Json answer_line(const std::string& command, const Result<Json>& result) {
  Json line = Json::object();
  line["command"] = command;
  if (result) {
    line["result"] = *result;
  } else {
    line["error"] = result.error();
  }
  return line;
}

// A failing line is answered with an error line and the script goes on, so the exit code is 0 even
// when calls failed.
int run_script(FrontEnd& app, Output& out) {
  std::vector<std::thread> background;
  std::string text;
  while (std::getline(std::cin, text)) {
    std::string_view line(text);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.empty() || line.front() == '#') continue;
    bool detached = line.front() == '&';
    if (detached) line.remove_prefix(1);

    if (line.starts_with("sleep ") || line == "sleep") {
      // `sleep 1.5` takes the text from position 6, giving 1.5 s. Text that is no number reads as
      // 0, and a negative number is raised to 0.
      auto seconds = line.size() > 6 ? std::strtod(std::string(line.substr(6)).c_str(), nullptr) : 0.0;
      std::this_thread::sleep_for(std::chrono::duration<double>(seconds > 0 ? seconds : 0));
      continue;
    }
    auto call = parse_call(line);
    if (!call) {
      out.line(answer_line(std::string(line.substr(0, line.find(' '))), fail(call.error())));
      continue;
    }
    if (detached) {
      // The thread owns its copy of the call, since the loop reuses its variables, but it only
      // borrows app and out.
      background.emplace_back([&app, &out, c = std::move(*call)] { out.line(answer_line(c.command, run_call(app, c))); });
    } else {
      out.line(answer_line(call->command, run_call(app, *call)));
    }
  }
  // Waits for the detached calls at the end of input; they use app and out, which the caller
  // destroys after this returns.
  for (auto& t : background) t.join();
  return 0;
}

}  // namespace

int run_commands(int argc, char** argv) {
  const std::string mode = argc >= 2 ? argv[1] : "";
  if (mode == "transcribe") return transcribe_main(argc, argv);
  if (mode != "call" && mode != "run") {
    std::fputs(kCtlUsage, stderr);
    return 2;
  }
  // Declared before app and the subscription so that it is destroyed after them; the event handler
  // writes to it.
  Output out;
  FrontEnd app(FrontEnd::Options{});
  auto events = app.events().subscribe([&out](const std::string& name, const Json& payload) {
    Json line = Json::object();
    line["event"] = name;
    line["payload"] = payload;
    out.line(line);
  });
  app.wait_until_database_started();
  return mode == "call" ? call_once(app, out, argc, argv) : run_script(app, out);
}

}  // namespace murmurly
