/*
 * Works out the application's per-user config and data directories from the environment, and its
 * program directory from the running executable; the paths are computed, not created.
 */
#include <cstdlib>
#include <string>
#include <system_error>

#include "platform/paths.h"

namespace murmurly::platform {

namespace {

// XDG base directory: $VAR when absolute, else $HOME/fallback.
Result<std::filesystem::path> xdg_dir(const char* variable, const char* home_fallback) {
  // A relative or empty value counts as unset. With XDG_CONFIG_HOME=/x the result is /x/ plus the
  // identifier; with "x" it falls back to $HOME/.config.
  if (const char* value = std::getenv(variable); value && value[0] == '/')
    return std::filesystem::path(value) / kAppIdentifier;
  const char* home = std::getenv("HOME");
  if (!home || home[0] != '/') return fail("could not determine the home directory (HOME is not set)");
  return std::filesystem::path(home) / home_fallback / kAppIdentifier;
}

}  // namespace

Result<std::filesystem::path> config_dir() { return xdg_dir("XDG_CONFIG_HOME", ".config"); }
Result<std::filesystem::path> data_dir() { return xdg_dir("XDG_DATA_HOME", ".local/share"); }

Result<std::filesystem::path> program_dir() {
  std::error_code error;
  // The link resolves to the executable's full path, so the result does not depend on the working
  // directory or PATH.
  auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return fail("cannot find the program's own file: " + error.message());
  return executable.parent_path();
}

}  // namespace murmurly::platform
