/*
 * Finds a command by name, runs it as a pool task and hands its result to the reply; the texts for
 * bad arguments and unknown names are built here too.
 */
#include "runtime/command_handler.h"

#include <fmt/format.h>

#include "runtime/command_args.h"

namespace murmurly {

std::string argument_error(std::string_view command, std::string_view key, std::string_view problem) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, problem);
}

// For key id of delete_entry this gives: invalid args `id` for command `delete_entry`: command
// delete_entry missing required key id.
std::string missing_argument_error(std::string_view command, std::string_view key) {
  return argument_error(command, key, fmt::format("command {} missing required key {}", command, key));
}

std::string CommandHandler::unknown_command_text(std::string_view name) {
  return fmt::format("command {} not found", name);
}

bool CommandHandler::dispatch(std::string_view name, Json args, Reply reply) {
  auto it = std::find_if(table_.begin(), table_.end(), [&](const CommandSpec& c) { return c.name == name; });
  if (it == table_.end()) return false;
  // The task keeps this pointer into the caller's vector, so the table must stay alive and
  // unchanged until the task ends.
  const CommandSpec* spec = &*it;
  workers_.spawn([this, spec, args = std::move(args), reply = std::move(reply)] {
    Result<Json> result = fail("command failed");
    try {
      result = spec->run(app_, args);
    } catch (const std::exception& e) {
      // Operations report failures as values; this only guards the contract
      // that every call is answered.
      result = fail(e.what());
    }
    reply(std::move(result));
  });
  return true;
}

}  // namespace murmurly
