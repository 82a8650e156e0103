#pragma once
// The commands of the models subsystem: list_models, download_model,
// import_model, cancel_download. delete_model is the local engine's
// (engines/model_keeper.h): it lets go of the model before its file goes.
#include <vector>

#include "runtime/command_handler.h"

namespace murmurly {

std::vector<CommandSpec> model_commands();

}  // namespace murmurly
