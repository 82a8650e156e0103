// The desktop application: the core behind the windows of the shell.
#include <cstdio>
#include <future>

#include <fmt/format.h>

#include "app/desktop_core_loader.h"
#include "platform/paths.h"
#include "platform/shell.h"
#include "embedded_file.h"
#include "ui_assets.h"

namespace murmurly {
namespace assets {
// Generated at build time from data/icons.
std::span<const EmbeddedFile> embedded_window_icons();
}  // namespace assets

namespace {

std::vector<std::span<const unsigned char>> window_icons() {
  std::vector<std::span<const unsigned char>> images;
  for (const auto& file : assets::embedded_window_icons()) images.push_back(file.bytes);
  return images;
}

std::string web_data_dir() {
  auto dir = platform::data_dir();
  return dir ? (*dir / "webkit").string() : std::string();
}

std::string config_dir() {
  auto dir = platform::config_dir();
  return dir ? dir->string() : std::string();
}

int fail_with(const std::string& error) {
  fmt::print(stderr, "error while running Murmurly: {}\n", error);
  return 1;
}

constexpr const char* kUsage =
    "usage: murmurly [--hidden] [--version]\n"
    "Starts Murmurly, or shows the window of the one already running.\n"
    "  --hidden   start in the tray, without the window (as at login); the window\n"
    "             shows when no tray appears within 10 s. Does nothing when\n"
    "             Murmurly already runs.\n"
    "murmurly-ctl controls the running application from a terminal or a key binding.\n";

// The commands behind other programs' requests, the same the pages can call.
std::string_view command_for(platform::ShellConfig::RemoteAction action) {
  using Action = platform::ShellConfig::RemoteAction;
  switch (action) {
    case Action::press: return "press_shortcut";
    case Action::release: return "release_shortcut";
    case Action::toggle: return "toggle_capture";
    case Action::cancel: return "cancel_capture";
  }
  return "";
}

// Files dropped on the window are transcribed one after another; cancelling
// one cancels those after it too.
void transcribe_in_turn(LoadingCore& core, std::vector<std::string> paths) {
  if (paths.empty()) return;
  Json args = Json::object();
  args["path"] = paths.front();
  paths.erase(paths.begin());
  (void)core.dispatch("transcribe_file", std::move(args), [&core, rest = std::move(paths)](Result<Json> done) mutable {
    if (!done && done.error() == "cancelled") return;
    transcribe_in_turn(core, std::move(rest));
  });
}

int run(bool start_hidden) {
  // The windows come first: the core loads on a thread of its own once the
  // main window has painted (see desktop_core.h), and the pages' and other
  // programs' calls wait for it meanwhile.
  LoadingCore core;
  std::unique_ptr<platform::Shell> shell;
  std::future<void> loading;

  platform::ShellConfig config;
  config.find_asset = [](std::string_view path) { return find_ui_asset(path); };
  config.on_invoke = [&core](std::string_view command, Json args, platform::ShellConfig::Reply reply) {
    return core.dispatch(command, std::move(args), std::move(reply));
  };
  config.unknown_command_text = [&core](std::string_view command) { return core.unknown_command_text(command); };
  config.on_remote_action = [&core](platform::ShellConfig::RemoteAction action, platform::ShellConfig::Reply reply) {
    (void)core.dispatch(command_for(action), Json::object(), std::move(reply));
  };
  config.on_files_dropped = [&core](std::vector<std::string> paths, std::vector<std::string> others) {
    // An address that names no file here is refused by the core with the reason.
    paths.insert(paths.end(), others.begin(), others.end());
    transcribe_in_turn(core, std::move(paths));
  };
  config.after_first_paint = [&core, &shell, &loading] {
    loading = std::async(std::launch::async, [&core, &shell] {
      core.loaded(load_desktop_core(), *shell);
      if (core.load_error()) shell->quit();
    });
  };
  config.web_data_dir = web_data_dir();
  config.icon_images = window_icons();
  config.overlay_fonts = overlay_font_files();
  config.start_hidden = start_hidden;
  config.config_dir = config_dir();

  auto created = platform::create_shell(std::move(config));
  if (!created) return fail_with(created.error());
  if (!*created) return 0;  // the instance already running shows its window
  shell = std::move(*created);

  auto status = shell->run();
  if (loading.valid()) loading.wait();
  core.detach();
  if (auto error = core.load_error()) return fail_with(*error);
  if (!status) return fail_with(status.error());
  return 0;
}

}  // namespace
}  // namespace murmurly

int main(int argc, char** argv) {
  murmurly::platform::prepare_shell_process();
  bool hidden = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view option(argv[i]);
    if (option == "--hidden") {
      hidden = true;
      continue;
    }
    if (option == "--version") {
      fmt::print("Murmurly {}\n", MURMURLY_VERSION);
      return 0;
    }
    if (option == "--help" || option == "-h") {
      std::fputs(murmurly::kUsage, stdout);
      return 0;
    }
    fmt::print(stderr, "murmurly: unknown option {}\n{}", option, murmurly::kUsage);
    return 2;
  }
  return murmurly::run(hidden);
}
