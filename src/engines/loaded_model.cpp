#include "engines/loaded_model.h"

#include <whisper.h>

#include <atomic>
#include <utility>
#include <vector>

#include "engines/recognition_threads.h"
#include "engines/whisper_log.h"
#include "models/model_file_check.h"

namespace murmurly::engine_local {

namespace {

std::atomic<std::size_t> g_live_contexts = 0;
std::atomic<std::size_t> g_live_states = 0;
std::atomic<std::size_t> g_states_created = 0;

void free_state(whisper_state* state) {
  whisper_free_state(state);
  --g_live_states;
}

}  // namespace

LoadedModel::StateLease::StateLease(StateLease&& other) noexcept
    : model_(std::move(other.model_)), state_(std::exchange(other.state_, nullptr)) {}

LoadedModel::StateLease::~StateLease() {
  if (state_) model_->give_back(state_);
}

Result<std::shared_ptr<LoadedModel>> LoadedModel::open(const std::filesystem::path& file) {
  quiet_whisper_logs();
  whisper_context_params params = whisper_context_default_params();
  params.use_gpu = false;
  // whisper.cpp's own fast attention: the same attention computed in another
  // order, a third less time for the encoder on these CPUs.
  params.flash_attn = true;
  params.gpu_device = 0;
  params.dtw_token_timestamps = false;
  whisper_context* context = whisper_init_from_file_with_params_no_state(file.c_str(), params);
  if (!context) return fail(models::kModelLoadFailed);
  ++g_live_contexts;
  return std::shared_ptr<LoadedModel>(new LoadedModel(context));
}

LoadedModel::~LoadedModel() {
  // Every lease holds the model, so no state is out: only the kept one.
  if (kept_) free_state(kept_);
  whisper_free(context_);
  --g_live_contexts;
}

Result<LoadedModel::StateLease> LoadedModel::borrow_state() {
  whisper_state* state = nullptr;
  {
    std::lock_guard lock(mutex_);
    state = std::exchange(kept_, nullptr);
  }
  if (!state) {
    state = whisper_init_state(context_);
    if (!state) return fail(models::kModelLoadFailed);
    ++g_live_states;
    ++g_states_created;
  }
  return StateLease(shared_from_this(), state);
}

Status LoadedModel::prepare_state() {
  TRY(borrow_state());  // the lease ends here and puts the state back as the kept one
  return {};
}

Status LoadedModel::warm_up() {
  auto lease = TRY(borrow_state());
  whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  params.n_threads = recognition_threads();
  params.language = "en";  // no language detection, on any model
  params.no_timestamps = true;
  params.single_segment = true;
  params.max_tokens = 1;
  params.temperature_inc = 0.0f;  // what it decodes does not matter: no second try
  params.print_progress = false;
  params.print_realtime = false;
  params.print_timestamps = false;
  const std::vector<float> silence(16000, 0.0f);
  if (whisper_full_with_state(context_, lease.get(), params, silence.data(), static_cast<int>(silence.size())) != 0)
    return fail("the model could not be run once ahead of its first dictation");
  return {};
}

void LoadedModel::give_back(whisper_state* state) {
  {
    std::lock_guard lock(mutex_);
    if (!kept_) {
      kept_ = state;
      return;
    }
  }
  // One is kept already: this one belonged to an overlapping transcription.
  free_state(state);
}

std::size_t LoadedModel::live_contexts() { return g_live_contexts; }
std::size_t LoadedModel::live_states() { return g_live_states; }
std::size_t LoadedModel::states_created() { return g_states_created; }

}  // namespace murmurly::engine_local
