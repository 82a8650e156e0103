// The desktop application: the core behind the two windows of the shell.
#include <cstdio>

#include <fmt/format.h>

#include "app/front_end.h"
#include "pipeline/overlay.h"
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

int run() {
  FrontEnd core(FrontEnd::Options{.install_shortcut = true});
  platform::ShellConfig config;
  config.find_asset = [](std::string_view path) { return find_ui_asset(path); };
  config.on_invoke = [&core](std::string_view command, Json args, platform::ShellConfig::Reply reply) {
    return core.handler().dispatch(command, std::move(args), std::move(reply));
  };
  config.unknown_command_text = [](std::string_view command) {
    return CommandHandler::unknown_command_text(command);
  };
  config.on_setup = [&core] { overlay::hide_on_start(core.app()); };
  config.web_data_dir = web_data_dir();
  config.icon_images = window_icons();

  auto shell = platform::create_shell(std::move(config));
  if (!shell) {
    fmt::print(stderr, "error while running Murmurly: {}\n", shell.error());
    return 1;
  }
  core.set_windows(shell->get());
  auto forward = core.events().subscribe(
      [&shell](const std::string& name, const Json& payload) { (*shell)->broadcast(name, payload); });

  auto status = (*shell)->run();
  core.set_windows(nullptr);
  if (!status) {
    fmt::print(stderr, "error while running Murmurly: {}\n", status.error());
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace murmurly

int main() {
  murmurly::platform::prepare_shell_process();
  return murmurly::run();
}
