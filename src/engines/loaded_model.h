#pragma once
// A model loaded into whisper.cpp, with a recognition state kept beside it.
// Creating a state allocates the decoder's caches and the compute buffers
// (tens of megabytes for tiny, hundreds for large), which no dictation should
// wait for: the kept state serves one transcription after another. A
// transcription that finds it in use gets a state of its own, freed when it
// ends, so overlapping dictations never share one.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>

#include "common/result.h"

struct whisper_context;
struct whisper_state;

namespace murmurly::engine_local {

class LoadedModel : public std::enable_shared_from_this<LoadedModel> {
 public:
  // A state lent to one transcription; given back when the lease ends.
  class StateLease {
   public:
    StateLease(StateLease&& other) noexcept;
    StateLease& operator=(StateLease&&) = delete;
    ~StateLease();
    whisper_state* get() const { return state_; }

   private:
    friend class LoadedModel;
    StateLease(std::shared_ptr<LoadedModel> model, whisper_state* state)
        : model_(std::move(model)), state_(state) {}
    std::shared_ptr<LoadedModel> model_;
    whisper_state* state_;
  };

  // Loads a model file that check_model_file has accepted; kModelLoadFailed
  // when whisper.cpp cannot.
  static Result<std::shared_ptr<LoadedModel>> open(const std::filesystem::path& file);
  ~LoadedModel();
  LoadedModel(const LoadedModel&) = delete;
  LoadedModel& operator=(const LoadedModel&) = delete;

  whisper_context* context() const { return context_; }

  // The kept state when it is free, a new one otherwise.
  Result<StateLease> borrow_state();
  // Creates the kept state now, so that the first transcription finds it.
  Status prepare_state();
  // Runs the kept state once over a second of silence with the whole
  // encoder window. The state's buffers are only mapped when it is created;
  // the first run touches every page of them for the first time, which makes
  // it a third slower than the next ones (the cost of the page faults). A
  // background load does this so that the first dictation does not.
  Status warm_up();

  // Alive in the process: contexts (the cached model plus any that running
  // transcriptions still hold) and states; and states created so far.
  static std::size_t live_contexts();
  static std::size_t live_states();
  static std::size_t states_created();

 private:
  explicit LoadedModel(whisper_context* context) : context_(context) {}
  void give_back(whisper_state* state);

  whisper_context* context_;
  std::mutex mutex_;  // held only to take or put the kept state
  whisper_state* kept_ = nullptr;
};

}  // namespace murmurly::engine_local
