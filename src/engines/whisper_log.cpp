/*
 * Installs a whisper.cpp log callback that passes only warnings and errors on to standard error.
 */
#include "engines/whisper_log.h"

#include <whisper.h>

#include <atomic>
#include <cstdio>
#include <mutex>

namespace murmurly::engine_local {

namespace {

void forward_warnings(ggml_log_level level, const char* text, void*) {
  static std::atomic<ggml_log_level> last_level = GGML_LOG_LEVEL_NONE;
  // A continuation piece has no severity of its own, so it shares the fate of the line it
  // continues.
  if (level != GGML_LOG_LEVEL_CONT) last_level = level;
  if (last_level == GGML_LOG_LEVEL_WARN || last_level == GGML_LOG_LEVEL_ERROR) std::fputs(text, stderr);
}

}  // namespace

void quiet_whisper_logs() {
  static std::once_flag once;
  std::call_once(once, [] { whisper_log_set(forward_warnings, nullptr); });
}

}  // namespace murmurly::engine_local
