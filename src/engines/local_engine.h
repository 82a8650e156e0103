#pragma once
// On-device speech recognition with whisper.cpp. The last loaded model stays in
// memory (one process-wide cache) so that consecutive dictations with the same
// model pay the loading cost once; asking for another model replaces it.
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "runtime/app_handle.h"
#include "common/result.h"

struct whisper_context;

namespace murmurly {

// One loaded model: its catalog name and the whisper.cpp context, shared by the
// cache and every transcription running on it. The context is freed when the
// last holder lets go.
class LocalEngine {
 public:
  LocalEngine(std::string model_name, std::shared_ptr<whisper_context> context)
      : model_name_(std::move(model_name)), context_(std::move(context)) {}

  const std::string& model_name() const { return model_name_; }
  const std::shared_ptr<whisper_context>& context() const { return context_; }

  // Text of `samples` (mono, 32-bit float, 16 000 Hz) with the named model,
  // loading it unless it is the cached one. `language` is "en" for the
  // English-only models; none means automatic detection. Blocking: run it on the
  // blocking-work pool. Several calls may run at once, each on its own
  // whisper.cpp state; each decodes with the model it asked for.
  static Result<std::string> transcribe(const AppHandle& app, std::span<const float> samples,
                                        std::string_view model_name,
                                        std::optional<std::string> language = std::nullopt);

  // Empties the cache. A running transcription keeps its model until it ends.
  static void unload();

  // Name of the cached model, if any.
  static std::optional<std::string> cached_model();

  // whisper.cpp contexts alive in the process: the cached one plus any that
  // running transcriptions still hold. Shows that replaced models are freed.
  static std::size_t live_contexts();

 private:
  std::string model_name_;
  std::shared_ptr<whisper_context> context_;
};

namespace engine_local {

// The text for a non-zero result of whisper.cpp's full transcription.
std::string whisper_failure_text(int code);

}  // namespace engine_local

}  // namespace murmurly
