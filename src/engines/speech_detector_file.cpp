#include <dlfcn.h>

#include <cstdlib>

#include "engines/speech_detector.h"

namespace murmurly::speech {

namespace {

bool is_file(const std::filesystem::path& path) {
  std::error_code ignored;
  return std::filesystem::is_regular_file(path, ignored);
}

// The file this code was loaded from: the core module in the programs, the
// executable itself where the core is linked in.
std::optional<std::filesystem::path> own_binary() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&own_binary), &info) == 0 || !info.dli_fname) return std::nullopt;
  return std::filesystem::path(info.dli_fname);
}

}  // namespace

std::optional<std::filesystem::path> detector_file() {
  if (const char* named = std::getenv("MURMURLY_SPEECH_DETECTOR")) {
    if (*named == '\0' || !is_file(named)) return std::nullopt;
    return std::filesystem::path(named);
  }
  if (auto binary = own_binary()) {
    auto beside = binary->parent_path() / MURMURLY_SPEECH_DETECTOR_NAME;
    if (is_file(beside)) return beside;
  }
  if (is_file(MURMURLY_BUILT_SPEECH_DETECTOR)) return std::filesystem::path(MURMURLY_BUILT_SPEECH_DETECTOR);
  return std::nullopt;
}

}  // namespace murmurly::speech
