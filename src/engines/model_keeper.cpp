#include "engines/model_keeper.h"

#include <atomic>
#include <memory>

#include "engines/local_engine.h"
#include "models/catalog.h"
#include "models/model_files.h"

namespace murmurly::engine_local {

namespace {

// Keepers alive in the process: the model cache is process-wide as well.
std::atomic<int> g_keepers = 0;

// The pipeline's rule: any engine but the cloud's is the local one.
bool uses_local_engine(const Settings& settings) { return settings.engine != "cloud"; }

}  // namespace

ModelKeeper::ModelKeeper(AppHandle& app, std::shared_future<void> database_started) {
  ++g_keepers;
  auto done = std::make_shared<std::promise<void>>();
  started_ = done->get_future().share();
  app.blocking.spawn([&app, database_started, done] {
    database_started.wait();
    // Without a database or readable settings there is nothing to keep
    // ready; the first dictation says what is wrong.
    if (auto pool = app.db.pool()) {
      if (auto settings = settings::load(**pool)) follow_settings(app, *settings);
    }
    done->set_value();
  });
}

ModelKeeper::~ModelKeeper() {
  started_.wait();
  --g_keepers;
}

void follow_settings(const AppHandle& app, const Settings& settings) {
  if (g_keepers == 0) return;
  if (uses_local_engine(settings))
    LocalEngine::begin_loading(app, settings.local_model);
  else
    LocalEngine::unload();
}

void prepare_for_dictation(const AppHandle& app, const Settings& settings) {
  if (uses_local_engine(settings)) LocalEngine::begin_loading(app, settings.local_model);
}

Status delete_model(const AppHandle& app, std::string_view name) {
  // Before the file goes, whichever model the cache holds.
  if (models::find_model(name)) LocalEngine::unload();
  return models::delete_model(app, name);
}

}  // namespace murmurly::engine_local
