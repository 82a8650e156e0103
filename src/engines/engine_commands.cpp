/*
 * Forwards the command's one string argument to the model keeper's delete_model and returns its
 * status.
 */
#include "engines/engine_commands.h"

#include <string>

#include "engines/model_keeper.h"

namespace murmurly::engine_local {

std::vector<CommandSpec> engine_commands() {
  // The lambda owns `name`, so delete_model's string view stays valid throughout the call.
  return {
      make_command("delete_model", [](AppHandle& app, std::string name) { return delete_model(app, name); },
                   arg<std::string>("name")),
  };
}

}  // namespace murmurly::engine_local
