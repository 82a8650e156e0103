#pragma once
// whisper.cpp narrates every load and run on standard error; only its
// warnings and errors are worth a line there.

namespace murmurly::engine_local {

// Installs the filter once per process; every user of whisper.cpp calls it
// before its first call into the library.
void quiet_whisper_logs();

}  // namespace murmurly::engine_local
