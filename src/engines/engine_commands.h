#pragma once
// The local engine's command of the command table: `delete_model`, which
// makes the engine let go of the model before the models' files go.
#include <vector>

#include "runtime/command_handler.h"

namespace murmurly::engine_local {

std::vector<CommandSpec> engine_commands();

}  // namespace murmurly::engine_local
