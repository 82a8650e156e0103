#pragma once
// The audio commands of the command table: `list_input_devices` and `test_microphone`.
#include <vector>

#include "runtime/command_handler.h"

namespace murmurly::audio {

std::vector<CommandSpec> audio_commands();

}  // namespace murmurly::audio
