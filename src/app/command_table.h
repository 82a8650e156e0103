#pragma once
// The application's whole command table: every subsystem's commands.
#include <vector>

#include "runtime/command_handler.h"

namespace murmurly {

// Every command of the application, in table order.
const std::vector<CommandSpec>& command_table();

}  // namespace murmurly
