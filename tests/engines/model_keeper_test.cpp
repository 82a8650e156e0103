// When the local engine's model gets loaded: kept ready by the desktop
// program as the settings change, begun by every capture start, and never
// by a settings change where nothing keeps it (murmurly-ctl).
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "app/command_table.h"
#include "app/startup.h"
#include "engines/local_engine.h"
#include "engines/model_keeper.h"
#include "fixtures/eventually.h"
#include "fixtures/temp_dir.h"
#include "store/settings.h"
#include "test_model/test_model.h"

namespace murmurly {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing::eventually;

// A configuration directory with two installed models and a database.
class ModelKeeperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The cached model belongs to LocalEngine itself, not to the fixture, so it would outlive a
    // test. Unloading here and in TearDown gives each test an empty start.
    LocalEngine::unload();
    fs::create_directories(dir.path() / "models");
    for (const char* name : {"ggml-base.en", "ggml-small.en"}) {
      tools::TestModelSpec model;
      model.phrase = std::string(" ") + name;
      ASSERT_TRUE(tools::write_test_model(dir.path() / "models" / (std::string(name) + ".bin"), model));
    }
    ASSERT_TRUE(core.db.init(dir.path()));
  }
  void TearDown() override { LocalEngine::unload(); }

  // Writes straight to the database without dispatching a command, so a keeper built afterwards
  // has to find these settings by itself.
  void configure(const std::string& engine, const std::string& model) {
    Settings settings;
    settings.engine = engine;
    settings.local_model = model;
    ASSERT_TRUE(update_settings(core.db, settings));
  }

  // update_settings as the pages call it.
  void change_settings(const std::string& engine, const std::string& model) {
    Settings settings;
    settings.engine = engine;
    settings.local_model = model;
    // A promise can't be copied, so it sits behind a shared pointer that leaves the answering
    // lambda copyable. Waiting on its future below means a test goes on only once the command has
    // answered.
    auto answer = std::make_shared<std::promise<Result<Json>>>();
    auto answered = answer->get_future();
    ASSERT_TRUE(handler.dispatch("update_settings", Json{{"settings", to_json(settings)}},
                                 [answer](Result<Json> result) { answer->set_value(std::move(result)); }));
    auto result = answered.get();
    ASSERT_TRUE(result) << result.error();
  }

  // A future that is already ready, for keepers that need not wait for the database.
  static std::shared_future<void> started() {
    std::promise<void> ready;
    ready.set_value();
    return ready.get_future().share();
  }

  testing::TempDir dir;
  CoreState core;
  // Built from core and dir, and used in turn by handler, so the order of these members matters.
  AppHandle app{core.db, core.transcribe, core.events, core.blocking, dir.path(), {}};
  CommandHandler handler{app, core.workers, command_table()};
};

TEST_F(ModelKeeperTest, KeepsTheConfiguredModelLoadedAsTheSettingsChange) {
  configure("local", "ggml-base.en");
  engine_local::ModelKeeper keeper(app, started());
  // Loaded with no dictation asking for it.
  ASSERT_TRUE(eventually([] { return LocalEngine::cached_model() == "ggml-base.en"; }));

  change_settings("local", "ggml-small.en");
  ASSERT_TRUE(eventually([] { return LocalEngine::cached_model() == "ggml-small.en"; }));
  // Polled separately, because the replaced model's context may be freed later than the new name
  // appears.
  EXPECT_TRUE(eventually([] { return LocalEngine::live_contexts() == 1; }));

  // Any engine but the cloud's is the local one.
  change_settings("Cloud", "ggml-base.en");
  ASSERT_TRUE(eventually([] { return LocalEngine::cached_model() == "ggml-base.en"; }));

  change_settings("cloud", "ggml-base.en");
  // Checked without polling: the model must be out of the cache by the time update_settings has
  // answered, though its context may take longer to go.
  EXPECT_EQ(LocalEngine::cached_model(), std::nullopt);
  EXPECT_TRUE(eventually([] { return LocalEngine::live_contexts() == 0; }));
}

TEST_F(ModelKeeperTest, WithoutAKeeperOnlyACaptureStartLoads) {
  configure("local", "ggml-base.en");
  {
    // The optional ends with this block, so the keeper is destroyed after its load while the model
    // stays cached.
    std::optional<engine_local::ModelKeeper> gone(std::in_place, app, started());
    ASSERT_TRUE(eventually([] { return LocalEngine::cached_model() == "ggml-base.en"; }));
  }
  change_settings("local", "ggml-small.en");
  change_settings("cloud", "ggml-small.en");
  // Still the first model: with no keeper, the change to the small model loaded nothing and the
  // change to the cloud unloaded nothing.
  EXPECT_EQ(LocalEngine::cached_model(), "ggml-base.en");

  // The database now says "cloud", so the load expected below must come from the settings passed
  // in.
  Settings at_start;
  at_start.engine = "cloud";
  at_start.local_model = "ggml-small.en";
  engine_local::prepare_for_dictation(app, at_start);  // the cloud needs no model
  at_start.engine = "local";
  engine_local::prepare_for_dictation(app, at_start);
  EXPECT_TRUE(eventually([] { return LocalEngine::cached_model() == "ggml-small.en"; }));
}

TEST_F(ModelKeeperTest, StartsOnlyOnceTheDatabaseIsOpen) {
  configure("local", "ggml-small.en");
  std::promise<void> database;
  engine_local::ModelKeeper keeper(app, database.get_future().share());
  // Gives a keeper that ignored the pending future time to load, which the next check would catch.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(LocalEngine::cached_model(), std::nullopt);
  database.set_value();
  EXPECT_TRUE(eventually([] { return LocalEngine::cached_model() == "ggml-small.en"; }));
}

}  // namespace
}  // namespace murmurly
