#pragma once
// The application's core as a module of its own (murmurly-core.so), with the
// libraries behind it: the sound server, HTTP and TLS, the keyring, whisper.cpp.
// Programs that need the core only for part of their work load it then, so
// that none of those libraries is loaded and relocated before main() runs.
#include "common/result.h"

namespace murmurly {

// The module's entry points (desktop_core.h has the desktop program's).
inline constexpr const char* kRunCommandsEntry = "murmurly_run_commands";
using RunCommands = int(int argc, char** argv);

// Finds the module beside the program (the build tree) or in the program's
// library directory (installed) and loads it. Never unloaded: libraries
// behind the core keep threads of their own until the process ends.
Result<void*> load_core_module();

}  // namespace murmurly
