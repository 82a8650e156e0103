/*
 * Finds the core module's file near the program and loads it with dlopen, handing back the raw
 * handle for the caller's dlsym.
 */
#include "app/core_module.h"

#include <dlfcn.h>

#include <array>
#include <filesystem>

#include <fmt/format.h>

#include "platform/paths.h"

namespace murmurly {
namespace {

namespace fs = std::filesystem;

std::array<fs::path, 2> module_candidates(const fs::path& program_dir) {
  return {program_dir / MURMURLY_CORE_MODULE_NAME,
          (program_dir / MURMURLY_CORE_MODULE_INSTALL_DIR / MURMURLY_CORE_MODULE_NAME).lexically_normal()};
}

}  // namespace

Result<void*> load_core_module() {
  const auto candidates = module_candidates(TRY(platform::program_dir()));
  for (const auto& path : candidates) {
    // The first file that exists decides: if it fails to load, the second is not tried.
    if (!fs::exists(path)) continue;
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) return fail(fmt::format("cannot load the application's core: {}", dlerror()));
    return module;
  }
  return fail(fmt::format("cannot load the application's core: neither {} nor {} exists", candidates[0].string(),
                          candidates[1].string()));
}

}  // namespace murmurly
