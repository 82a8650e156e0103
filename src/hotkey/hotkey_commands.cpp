/*
 * Builds the table that links command names to the hotkey functions. Each entry pairs a name with
 * a lambda that takes the AppHandle and forwards to one hotkey:: function, and the arg entries
 * name the further parameters. No state is kept and no value is checked here, so rules about
 * bindings belong in the functions called.
 */
#include "hotkey/hotkey_commands.h"

#include <string>

#include "hotkey/binding.h"
#include "hotkey/desktop_shortcut.h"

namespace murmurly {

std::vector<CommandSpec> hotkey_commands() {
  return {
      make_command("get_binding", [](AppHandle& app) { return hotkey::get_binding(app); }),
      make_command("set_binding",
                   [](AppHandle& app, std::string binding, std::string mode) {
                     // Both parameters are strings, so the compiler would not notice binding and
                     // mode being swapped.
                     return hotkey::set_binding(app, binding, mode);
                   },
                   arg<std::string>("binding"), arg<std::string>("mode")),
      make_command("get_shortcut_status",
                   [](AppHandle& app) -> Result<hotkey::ShortcutStatus> { return hotkey::get_status(app); }),
      make_command("get_desktop_shortcut", [](AppHandle& app) { return hotkey::desktop_shortcut_status(app); }),
      make_command("add_desktop_shortcut",
                   [](AppHandle& app, std::string binding) { return hotkey::add_desktop_shortcut(app, binding); },
                   arg<std::string>("binding")),
      make_command("remove_desktop_shortcut", [](AppHandle& app) { return hotkey::remove_desktop_shortcut(app); }),
      make_command("press_shortcut", [](AppHandle& app) { return hotkey::press(app); }),
      make_command("release_shortcut", [](AppHandle& app) { return hotkey::release(app); }),
  };
}

}  // namespace murmurly
