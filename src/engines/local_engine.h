#pragma once
// On-device speech recognition with whisper.cpp. The last loaded model stays in
// memory (one process-wide cache) so that consecutive dictations with the same
// model pay the loading cost once; asking for another model replaces it. A
// model can also be loaded in the background ahead of the dictation that
// needs it (when a capture starts, or to keep the configured model ready):
// the transcription then waits only for what remains of that load.
#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "runtime/app_handle.h"
#include "common/result.h"

namespace murmurly {

namespace engine_local {

class LoadedModel;

// How a recording (or one piece of it) is recognised.
struct RecognitionOptions {
  // The encoder's context in whisper.cpp's units of 20 ms of audio; 0 is the
  // model's whole 30-second window.
  int audio_ctx = 0;
  // Text the decoder reads as what came before: words to expect and the end
  // of the text recognised so far (engines/piece_text.h). Empty: none.
  std::string prompt;
  // Set while the recognition runs: it fails at the next point where
  // whisper.cpp asks, before the encoder or after it and at each step of the
  // decoder. An encoder pass once begun always runs to its end (whisper.cpp
  // asks only when the pass is over), so a recognition stopped while its
  // audio is encoded still costs the rest of that pass.
  const std::atomic<bool>* abandon = nullptr;
  // Set by the recognition once the audio is encoded and what is left is
  // decoding, the cheaper part: a caller deciding whether to give up on it
  // knows how much is done.
  std::atomic<bool>* decoding = nullptr;
};

// The options for a recording of `samples` at 16 kHz. Off, or from 25 s of
// audio on, the encoder reads its whole window, as the models were trained.
// On, it reads the audio plus 2.56 s (at least 5.12 s in all), which makes a
// short dictation's encoding several times cheaper: the encoder's work grows
// with its context, not with the length of the speech.
RecognitionOptions recognition_options(std::size_t samples, bool fast_short_dictations);

inline constexpr const char* kRecognitionAbandoned = "recognition abandoned";

// The text for a non-zero result of whisper.cpp's full transcription.
std::string whisper_failure_text(int code);

}  // namespace engine_local

// One cached model: its catalog name and the loaded model, shared by the cache
// and every transcription running on it. The model is freed when the last
// holder lets go.
class LocalEngine {
 public:
  LocalEngine(std::string model_name, std::shared_ptr<engine_local::LoadedModel> model)
      : model_name_(std::move(model_name)), model_(std::move(model)) {}

  const std::string& model_name() const { return model_name_; }
  const std::shared_ptr<engine_local::LoadedModel>& model() const { return model_; }

  // Text of `samples` (mono, 32-bit float, 16 000 Hz) with the named model,
  // loading it unless it is the cached one. `language` is "en" for the
  // English-only models; none means automatic detection. Blocking: run it on the
  // blocking-work pool. Several calls may run at once, each on its own
  // whisper.cpp state; each decodes with the model it asked for.
  static Result<std::string> transcribe(const AppHandle& app, std::span<const float> samples,
                                        std::string_view model_name,
                                        std::optional<std::string> language = std::nullopt,
                                        engine_local::RecognitionOptions options = {});

  // The named model, ready: the cached one; else the one a background load is
  // bringing in, once it is in; else loaded now, and cached. A background load
  // that failed is not trusted: the model is loaded again here and this
  // attempt's error is the one returned. Blocking.
  static Result<std::shared_ptr<engine_local::LoadedModel>> ready_model(const AppHandle& app,
                                                                        std::string_view model_name);

  // Starts loading the named model on the blocking-work pool, unless it is
  // cached or already being loaded, and returns at once. The loaded model
  // replaces the cached one.
  static void begin_loading(const AppHandle& app, std::string_view model_name);

  // Empties the cache and forgets a background load in flight: it still serves
  // the transcriptions waiting for it but is not cached. A running
  // transcription keeps its model until it ends.
  static void unload();

  // Name of the cached model, if any.
  static std::optional<std::string> cached_model();

  // whisper.cpp contexts alive in the process: the cached one plus any that
  // running transcriptions or loads still hold. Shows that replaced models
  // are freed.
  static std::size_t live_contexts();

 private:
  std::string model_name_;
  std::shared_ptr<engine_local::LoadedModel> model_;
};

}  // namespace murmurly
