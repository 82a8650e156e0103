#pragma once
// The account commands of the command table: auth_status, set_api_key,
// clear_api_key, verify_api_key, open_login.
#include <vector>

#include "runtime/command_handler.h"

namespace murmurly {

std::vector<CommandSpec> account_commands();

}  // namespace murmurly
