#pragma once
// The commands of the models subsystem: list_models, delete_model,
// download_model, import_model, cancel_download.
#include <vector>

#include "runtime/command_handler.h"

namespace murmurly {

std::vector<CommandSpec> model_commands();

}  // namespace murmurly
