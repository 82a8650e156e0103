#pragma once
// When the local engine's model is loaded, so that no dictation waits for it
// after the stop, and when it is let go of. Every front end begins loading the configured model when a
// capture starts (the recording takes longer than the load). The desktop
// program also keeps it ready all the time, through a ModelKeeper: loaded in
// the background once the database is open, loaded again when the settings
// name another model, freed when they choose the cloud engine.
#include <future>
#include <string_view>

#include "runtime/app_handle.h"
#include "store/settings.h"

namespace murmurly::engine_local {

class ModelKeeper {
 public:
  // Loads the configured model once `database_started` is ready; from then
  // on follow_settings acts, until the keeper is destroyed. Nothing here
  // runs on the caller's thread.
  ModelKeeper(AppHandle& app, std::shared_future<void> database_started);
  // Waits for the first look at the settings, not for the load.
  ~ModelKeeper();
  ModelKeeper(const ModelKeeper&) = delete;
  ModelKeeper& operator=(const ModelKeeper&) = delete;

 private:
  std::shared_future<void> started_;
};

// After the settings have been saved: while a ModelKeeper lives, begins
// loading the model they name, or frees it when they choose the cloud engine.
// Returns at once.
void follow_settings(const AppHandle& app, const Settings& settings);

// When a capture starts: begins loading the model that the dictation will
// need, unless the cloud engine is chosen. Returns at once.
void prepare_for_dictation(const AppHandle& app, const Settings& settings);

// The command delete_model: the engine lets go of whichever model it holds,
// so that no loaded context outlives its file in the cache, then the model's
// files are removed (models::delete_model). A name outside the catalog is
// refused without touching the cache.
Status delete_model(const AppHandle& app, std::string_view name);

}  // namespace murmurly::engine_local
