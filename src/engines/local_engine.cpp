#include "engines/local_engine.h"

#include <unistd.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <whisper.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>

#include "common/text.h"
#include "engines/model_file_check.h"
#include "models/model_files.h"

namespace murmurly {

namespace {

constexpr int kFallbackThreads = 4;

std::atomic<std::size_t> g_live_contexts = 0;

// CACHE: the one loaded model. Held only to compare, copy or swap the entry;
// a replaced engine is released after the lock is let go, since freeing a
// context is not instant.
struct Cache {
  std::mutex mutex;
  std::optional<LocalEngine> engine;
};

Cache& cache() {
  static Cache instance;
  return instance;
}

std::shared_ptr<whisper_context> cached_context(std::string_view model_name) {
  std::lock_guard lock(cache().mutex);
  auto& engine = cache().engine;
  if (engine && engine->model_name() == model_name) return engine->context();
  return nullptr;
}

void store(std::string model_name, std::shared_ptr<whisper_context> context) {
  std::optional<LocalEngine> replaced(LocalEngine(std::move(model_name), std::move(context)));
  std::lock_guard lock(cache().mutex);
  cache().engine.swap(replaced);
}

// whisper.cpp narrates every load and run on stderr; only its warnings and
// errors are worth a line there.
void forward_warnings(ggml_log_level level, const char* text, void*) {
  static std::atomic<ggml_log_level> last_level = GGML_LOG_LEVEL_NONE;
  if (level != GGML_LOG_LEVEL_CONT) last_level = level;
  if (last_level == GGML_LOG_LEVEL_WARN || last_level == GGML_LOG_LEVEL_ERROR) std::fputs(text, stderr);
}

void quiet_whisper_once() {
  static std::once_flag once;
  std::call_once(once, [] { whisper_log_set(forward_warnings, nullptr); });
}

Result<std::shared_ptr<whisper_context>> load(const AppHandle& app, std::string_view model_name) {
  auto path = TRY(models::model_path(app, model_name));
  std::error_code ignored;
  if (!std::filesystem::exists(path, ignored))
    return fail(fmt::format("Model {} is not downloaded. Download it from Settings → Models.", model_name));
  if (!text::is_valid_utf8(path.native())) return fail("invalid model path");
  // whisper.cpp trusts the file: some damaged ones would take the process
  // down with them. They are as unloadable as any other.
  TRY(engine_local::check_model_file(path));

  quiet_whisper_once();
  whisper_context_params params = whisper_context_default_params();
  params.use_gpu = false;
  params.flash_attn = false;
  params.gpu_device = 0;
  params.dtw_token_timestamps = false;
  whisper_context* context = whisper_init_from_file_with_params_no_state(path.c_str(), params);
  if (!context) return fail(engine_local::kModelLoadFailed);
  ++g_live_contexts;
  return std::shared_ptr<whisper_context>(context, [](whisper_context* c) {
    whisper_free(c);
    --g_live_contexts;
  });
}

int thread_count() {
  long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<int>(std::min<long>(online, INT_MAX)) : kFallbackThreads;
}

whisper_full_params decoding_params(const char* language) {
  whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  params.strategy = WHISPER_SAMPLING_GREEDY;
  params.greedy.best_of = 1;
  params.n_threads = thread_count();
  params.translate = false;
  params.print_special = false;
  params.print_progress = false;
  params.print_realtime = false;
  params.print_timestamps = false;
  params.suppress_blank = true;
  params.language = language;
  return params;
}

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

struct StateDeleter {
  void operator()(whisper_state* state) const { whisper_free_state(state); }
};

}  // namespace

Result<std::string> LocalEngine::transcribe(const AppHandle& app, std::span<const float> samples,
                                            std::string_view model_name, std::optional<std::string> language) {
  // The reference taken here, not the cache's content later, is what this call
  // decodes with: a concurrent call may replace or empty the cache meanwhile.
  std::shared_ptr<whisper_context> context = cached_context(model_name);
  if (!context) {
    context = TRY(load(app, model_name));
    store(std::string(model_name), context);
  }

  std::unique_ptr<whisper_state, StateDeleter> state(whisper_init_state(context.get()));
  if (!state) return fail(engine_local::kModelLoadFailed);
  whisper_full_params params = decoding_params(language ? language->c_str() : "auto");
  if (samples.empty()) return fail("Input sample buffer was empty.");
  if (samples.size() > static_cast<std::size_t>(INT_MAX)) return fail("the recording is too long to transcribe");

  int result = whisper_full_with_state(context.get(), state.get(), params, samples.data(),
                                       static_cast<int>(samples.size()));
  if (result != 0) return fail(engine_local::whisper_failure_text(result));
  return collect_text(state.get());
}

void LocalEngine::unload() {
  std::optional<LocalEngine> taken;
  {
    std::lock_guard lock(cache().mutex);
    taken.swap(cache().engine);
  }
}

std::optional<std::string> LocalEngine::cached_model() {
  std::lock_guard lock(cache().mutex);
  if (!cache().engine) return std::nullopt;
  return cache().engine->model_name();
}

std::size_t LocalEngine::live_contexts() { return g_live_contexts; }

namespace engine_local {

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
