// murmurly-ctl: the commands of the application from a terminal or a script,
// on the same core and configuration directory as the desktop application,
// and the verbs that drive the running application. The program itself links
// only what the verbs need (a key binding of the desktop runs it at every
// press); `call`, `run` and `transcribe` load the core module.
//
//   murmurly-ctl call <command> [<json-args>]
//   murmurly-ctl run            (calls from standard input, one per line)
//   murmurly-ctl transcribe [options] FILE...   (audio and video files to text)
//   murmurly-ctl press|release|toggle|cancel|show|quit|state [--follow]
//                               (the running application)
#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "app/core_module.h"
#include "app/ctl_commands.h"
#include "platform/remote.h"

namespace murmurly {
namespace {

// Exit codes: 1 a failed call, 2 a usage error, 3 no running application.
constexpr int kFailed = 1;
constexpr int kUsageError = 2;
constexpr int kNotRunning = 3;

struct RemoteVerb {
  std::string_view word;
  platform::RemoteApp::Verb verb;
};
constexpr RemoteVerb kRemoteVerbs[] = {
    {"press", platform::RemoteApp::Verb::press},   {"release", platform::RemoteApp::Verb::release},
    {"toggle", platform::RemoteApp::Verb::toggle}, {"cancel", platform::RemoteApp::Verb::cancel},
    {"show", platform::RemoteApp::Verb::show},     {"quit", platform::RemoteApp::Verb::quit},
};

int remote_failure(const std::string& error) {
  fmt::print(stderr, "{}\n", error);
  return error == platform::kNotRunningText ? kNotRunning : kFailed;
}

void print_line(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// The verbs that drive the running application rather than a core of their own.
std::optional<int> run_remote_verb(int argc, char** argv) {
  const std::string_view word = argv[1];
  const bool follow = argc == 3 && std::string_view(argv[2]) == "--follow";
  const bool is_state = word == "state";
  const auto verb = std::find_if(std::begin(kRemoteVerbs), std::end(kRemoteVerbs),
                                 [&](const RemoteVerb& v) { return v.word == word; });
  if (!is_state && verb == std::end(kRemoteVerbs)) return std::nullopt;
  if (argc > 3 || (argc == 3 && !(is_state && follow))) {
    std::fputs(kCtlUsage, stderr);
    return kUsageError;
  }
  auto remote = platform::connect_to_running_app();
  if (!remote) return remote_failure(remote.error());
  if (!is_state) {
    auto called = (*remote)->call(verb->verb);
    return called ? 0 : remote_failure(called.error());
  }
  if (!follow) {
    auto state = (*remote)->state();
    if (!state) return remote_failure(state.error());
    print_line(*state);
    return 0;
  }
  auto followed = (*remote)->follow_state(print_line);
  return followed ? 0 : remote_failure(followed.error());
}

// `call`, `run` and `transcribe` need a core of their own, from the core module.
int run_commands_from_module(int argc, char** argv) {
  auto module = load_core_module();
  if (!module) {
    fmt::print(stderr, "{}\n", module.error());
    return kFailed;
  }
  auto* run = reinterpret_cast<RunCommands*>(dlsym(*module, kRunCommandsEntry));
  if (!run) {
    fmt::print(stderr, "the application's core has no commands entry: {}\n", dlerror());
    return kFailed;
  }
  return run(argc, argv);
}

int main_impl(int argc, char** argv) {
  if (argc < 2) {
    std::fputs(kCtlUsage, stderr);
    return kUsageError;
  }
  if (auto remote = run_remote_verb(argc, argv)) return *remote;
  const std::string_view mode = argv[1];
  if (mode != "call" && mode != "run" && mode != "transcribe") {
    std::fputs(kCtlUsage, stderr);
    return kUsageError;
  }
  return run_commands_from_module(argc, argv);
}

}  // namespace
}  // namespace murmurly

int main(int argc, char** argv) { return murmurly::main_impl(argc, argv); }
