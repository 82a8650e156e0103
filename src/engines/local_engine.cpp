#include "engines/local_engine.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <whisper.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <future>
#include <mutex>

#include <fmt/format.h>

#include "common/text.h"
#include "engines/decoding_params.h"
#include "engines/loaded_model.h"
#include "engines/recognition_threads.h"
#include "models/model_file_check.h"
#include "models/model_files.h"

namespace murmurly {

namespace {

using engine_local::LoadedModel;
using LoadResult = Result<std::shared_ptr<LoadedModel>>;

// The encoder's context counts 20 ms steps of audio: 320 samples at 16 kHz.
constexpr std::size_t kSamplesPerContextStep = 320;
constexpr std::size_t kFullAudioContext = 1500;  // the 30-second window
constexpr std::size_t kContextMargin = 128;
constexpr std::size_t kSmallestContext = 256;
constexpr std::size_t kFullWindowFromSamples = 25 * 16000;

// A load running in the background, as the cache knows it.
struct BackgroundLoad {
  std::string model_name;
  std::shared_future<LoadResult> result;
  std::uint64_t id = 0;
};

// CACHE: the one loaded model, and the background load in flight if any.
// Held only to compare, copy or swap an entry; a replaced model is released
// after the lock is let go, since freeing a context is not instant.
struct Cache {
  std::mutex mutex;
  std::optional<LocalEngine> engine;
  std::optional<BackgroundLoad> loading;
  std::uint64_t loads_begun = 0;
};

Cache& cache() {
  static Cache instance;
  return instance;
}

void store(std::string model_name, std::shared_ptr<LoadedModel> model) {
  std::optional<LocalEngine> replaced(LocalEngine(std::move(model_name), std::move(model)));
  std::lock_guard lock(cache().mutex);
  cache().engine.swap(replaced);
}

// Loads the file of a catalog model, with the kept recognition state.
LoadResult open_model(std::string_view model_name, const std::filesystem::path& path) {
  std::error_code ignored;
  if (!std::filesystem::exists(path, ignored))
    return fail(fmt::format("Model {} is not downloaded. Download it from Settings → Models.", model_name));
  if (!text::is_valid_utf8(path.native())) return fail("invalid model path");
  // whisper.cpp trusts the file: some damaged ones would take the process
  // down with them. They are as unloadable as any other.
  TRY(models::check_model_file(path));
  auto model = TRY(LoadedModel::open(path));
  TRY(model->prepare_state());
  return model;
}

// Runs on the blocking-work pool. The model is cached only if this load is
// still the one the cache waits for: unload() may have dropped it meanwhile.
void load_in_background(std::string model_name, std::filesystem::path path, std::uint64_t id,
                        std::promise<LoadResult> done) {
  LoadResult loaded = fail(models::kModelLoadFailed);
  try {
    loaded = open_model(model_name, path);
    // The load runs ahead of the dictation that needs the model: the state's
    // first run, the slow one, is better done here than in its recognition.
    if (loaded) (void)(*loaded)->warm_up();
  } catch (const std::exception&) {
    // Out of memory, most likely: the dictation that needs the model tries again.
  }
  std::optional<LocalEngine> replaced;
  {
    std::lock_guard lock(cache().mutex);
    auto& loading = cache().loading;
    if (loading && loading->id == id) {
      loading.reset();
      if (loaded) {
        replaced.emplace(model_name, *loaded);
        cache().engine.swap(replaced);
      }
    }
  }
  done.set_value(std::move(loaded));
}

}  // namespace

whisper_full_params engine_local::decoding_params(const char* language,
                                                 const engine_local::RecognitionOptions& options) {
  whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  params.strategy = WHISPER_SAMPLING_GREEDY;
  params.greedy.best_of = 1;
  params.n_threads = engine_local::recognition_threads();
  params.translate = false;
  params.print_special = false;
  params.print_progress = false;
  params.print_realtime = false;
  params.print_timestamps = false;
  params.suppress_blank = true;
  params.language = language;
  params.audio_ctx = options.audio_ctx;
  if (!options.prompt.empty()) params.initial_prompt = options.prompt.c_str();
  if (options.abandon) {
    params.abort_callback = [](void* flag) { return static_cast<const std::atomic<bool>*>(flag)->load(); };
    params.abort_callback_user_data = const_cast<std::atomic<bool>*>(options.abandon);
    // Asked before the encoder: a recognition stopped while its audio was
    // prepared does not begin an encoder pass that cannot be interrupted.
    params.encoder_begin_callback = [](whisper_context*, whisper_state*, void* flag) {
      return !static_cast<const std::atomic<bool>*>(flag)->load();
    };
    params.encoder_begin_callback_user_data = const_cast<std::atomic<bool>*>(options.abandon);
  }
  if (options.decoding) {
    // Called on every step of the decoder, the first one after the encoder.
    params.logits_filter_callback = [](whisper_context*, whisper_state*, const whisper_token_data*, int, float*,
                                       void* flag) { static_cast<std::atomic<bool>*>(flag)->store(true); };
    params.logits_filter_callback_user_data = options.decoding;
  }
  return params;
}

namespace {

std::size_t trim_start(std::string_view text) {
  std::int32_t i = 0, length = static_cast<std::int32_t>(text.size());
  while (i < length) {
    std::int32_t start = i;
    UChar32 c;
    U8_NEXT(text.data(), i, length, c);
    if (c < 0 || !u_isUWhiteSpace(c)) return static_cast<std::size_t>(start);
  }
  return text.size();
}

std::size_t trim_end(std::string_view text) {
  std::int32_t i = static_cast<std::int32_t>(text.size());
  while (i > 0) {
    std::int32_t end = i;
    UChar32 c;
    U8_PREV(text.data(), 0, i, c);
    if (c < 0 || !u_isUWhiteSpace(c)) return static_cast<std::size_t>(end);
  }
  return 0;
}

// Segment texts carry their own leading spaces, so they join without a separator.
std::string collect_text(whisper_state* state) {
  std::string raw;
  int segments = whisper_full_n_segments_from_state(state);
  for (int i = 0; i < segments; ++i) {
    const char* segment = whisper_full_get_segment_text_from_state(state, i);
    if (segment) raw += segment;
  }
  std::string text = text::to_utf8_lossy(raw);
  std::size_t begin = trim_start(text);
  std::size_t end = trim_end(text);
  return begin < end ? text.substr(begin, end - begin) : std::string();
}

}  // namespace

Result<std::string> LocalEngine::transcribe(const AppHandle& app, std::span<const float> samples,
                                            std::string_view model_name, std::optional<std::string> language,
                                            engine_local::RecognitionOptions options) {
  // The reference taken here, not the cache's content later, is what this call
  // decodes with: a concurrent call may replace or empty the cache meanwhile.
  auto model = TRY(ready_model(app, model_name));
  auto state = TRY(model->borrow_state());
  whisper_full_params params = engine_local::decoding_params(language ? language->c_str() : "auto", options);
  if (samples.empty()) return fail("Input sample buffer was empty.");
  if (samples.size() > static_cast<std::size_t>(INT_MAX)) return fail("the recording is too long to transcribe");

  int result = whisper_full_with_state(model->context(), state.get(), params, samples.data(),
                                       static_cast<int>(samples.size()));
  if (options.abandon && options.abandon->load()) return fail(engine_local::kRecognitionAbandoned);
  if (result != 0) return fail(engine_local::whisper_failure_text(result));
  return collect_text(state.get());
}

Result<std::shared_ptr<LoadedModel>> LocalEngine::ready_model(const AppHandle& app, std::string_view model_name) {
  std::shared_future<LoadResult> pending;
  {
    std::lock_guard lock(cache().mutex);
    if (auto& engine = cache().engine; engine && engine->model_name() == model_name) return engine->model();
    if (auto& loading = cache().loading; loading && loading->model_name == model_name) pending = loading->result;
  }
  if (pending.valid()) {
    const LoadResult& loaded = pending.get();
    if (loaded) return *loaded;
  }
  auto path = TRY(models::model_path(app, model_name));
  auto model = TRY(open_model(model_name, path));
  store(std::string(model_name), model);
  return model;
}

void LocalEngine::begin_loading(const AppHandle& app, std::string_view model_name) {
  // A name outside the catalog is left to the transcription to report.
  auto path = models::model_path(app, model_name);
  if (!path) return;
  std::promise<LoadResult> done;
  std::uint64_t id = 0;
  {
    std::lock_guard lock(cache().mutex);
    auto& c = cache();
    if (c.engine && c.engine->model_name() == model_name) return;
    if (c.loading && c.loading->model_name == model_name) return;
    id = ++c.loads_begun;
    c.loading = BackgroundLoad{std::string(model_name), done.get_future().share(), id};
  }
  app.blocking.spawn([name = std::string(model_name), path = std::move(*path), id,
                      done = std::make_shared<std::promise<LoadResult>>(std::move(done))]() mutable {
    load_in_background(std::move(name), std::move(path), id, std::move(*done));
  });
}

void LocalEngine::unload() {
  std::optional<LocalEngine> taken;
  std::optional<BackgroundLoad> forgotten;
  {
    std::lock_guard lock(cache().mutex);
    taken.swap(cache().engine);
    forgotten.swap(cache().loading);
  }
}

std::optional<std::string> LocalEngine::cached_model() {
  std::lock_guard lock(cache().mutex);
  if (!cache().engine) return std::nullopt;
  return cache().engine->model_name();
}

std::size_t LocalEngine::live_contexts() { return LoadedModel::live_contexts(); }

namespace engine_local {

RecognitionOptions recognition_options(std::size_t samples, bool fast_short_dictations) {
  if (!fast_short_dictations || samples >= kFullWindowFromSamples) return {};
  const std::size_t steps = (samples + kSamplesPerContextStep - 1) / kSamplesPerContextStep;
  RecognitionOptions options;
  options.audio_ctx = static_cast<int>(std::clamp(steps + kContextMargin, kSmallestContext, kFullAudioContext));
  return options;
}

// The codes whisper.cpp 1.9.1 returns from its full transcription.
std::string whisper_failure_text(int code) {
  switch (code) {
    case -1:  // the spectrogram function's own code
    case -2:
      return "Failed to calculate the spectrogram for some reason.";
    case -6:
      return "Failed to run the encoder.";
    case -8:
    case -9:
      return "Failed to run the decoder.";
    default:
      return fmt::format("Generic whisper error. Varies depending on the function. Error code: {}", code);
  }
}

}  // namespace engine_local

}  // namespace murmurly
