#pragma once
// The shortcut commands of the command table: get_binding, set_binding.
#include <vector>

#include "runtime/command_handler.h"

namespace murmurly {

std::vector<CommandSpec> hotkey_commands();

}  // namespace murmurly
