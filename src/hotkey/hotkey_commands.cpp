#include "hotkey/hotkey_commands.h"

#include <string>

#include "hotkey/binding.h"

namespace murmurly {

std::vector<CommandSpec> hotkey_commands() {
  return {
      make_command("get_binding", [](AppHandle& app) { return hotkey::get_binding(app); }),
      make_command("set_binding",
                   [](AppHandle& app, std::string binding, std::string mode) {
                     return hotkey::set_binding(app, binding, mode);
                   },
                   arg<std::string>("binding"), arg<std::string>("mode")),
      make_command("get_shortcut_status", [](AppHandle&) -> Result<hotkey::ShortcutStatus> { return hotkey::get_status(); }),
      make_command("press_shortcut", [](AppHandle& app) { return hotkey::press(app); }),
      make_command("release_shortcut", [](AppHandle& app) { return hotkey::release(app); }),
  };
}

}  // namespace murmurly
