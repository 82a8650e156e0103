#pragma once
// Per-user directories of the application, as the operating system names them.
#include <filesystem>

#include "common/result.h"

namespace murmurly::platform {

inline constexpr const char* kAppIdentifier = "dev.murmurly.app";

// Configuration directory: database and model files live here.
Result<std::filesystem::path> config_dir();
// Data directory: web storage of the pages lives here.
Result<std::filesystem::path> data_dir();

// The directory holding the running program's executable.
Result<std::filesystem::path> program_dir();

}  // namespace murmurly::platform
