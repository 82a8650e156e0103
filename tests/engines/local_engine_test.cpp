// The on-device engine with whisper.cpp running real (generated) models: each
// test model says a known phrase, so a text shows which model produced it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "app/command_table.h"
#include "app/startup.h"
#include "engines/loaded_model.h"
#include "engines/local_engine.h"
#include "engines/model_keeper.h"
#include "engines/recognition_threads.h"
#include "fixtures/eventually.h"
#include "fixtures/temp_dir.h"
#include "test_model/test_model.h"

namespace murmurly {
namespace {

namespace fs = std::filesystem;
using engine_local::LoadedModel;
using namespace std::chrono_literals;

// Drives the on-device engine from model file to text and checks its process-wide cache of one
// model, its background loading and its counts of live contexts and states. A typical test
// installs generated models in a temporary folder, transcribes a tone and tells from the returned
// phrase which model answered. The cache outlives a test, so the fixture unloads it before and
// after. Separate tests cover the encoder window, the thread count and the failure texts without
// loading a model.
constexpr int kSampleRate = 16000;

using testing::eventually;

// A 440 Hz tone at a fifth of full scale; 2.0 seconds give 32000 samples. The sound itself does
// not matter, since a test model says its own phrase.
std::vector<float> audio(double seconds) {
  std::vector<float> samples(static_cast<std::size_t>(seconds * kSampleRate));
  for (std::size_t i = 0; i < samples.size(); ++i)
    samples[i] = 0.2f * static_cast<float>(std::sin(2.0 * M_PI * 440.0 * static_cast<double>(i) / kSampleRate));
  return samples;
}

// The text, or the error marked as such: comparable, and printable on failure.
std::string shown(const Result<std::string>& result) { return result ? *result : "error: " + result.error(); }

// Pairs the empty cache with a fresh models folder and an application handle that points at it.
class LocalEngineTest : public ::testing::Test {
 protected:
  // The cache is process-wide: every test starts and ends with it empty.
  void SetUp() override {
    LocalEngine::unload();
    fs::create_directories(models());
  }
  void TearDown() override { LocalEngine::unload(); }

  fs::path models() const { return dir.path() / "models"; }
  fs::path file_of(const std::string& name) const { return models() / (name + ".bin"); }

  // Writes name.bin without touching the cache: a model already loaded under this name keeps
  // answering with its old phrase until it is unloaded.
  void install(const std::string& name, const std::string& phrase, bool multilingual = false) {
    tools::TestModelSpec options;
    options.shape = tools::small_test_shape(multilingual);
    options.phrase = phrase;
    auto written = tools::write_test_model(file_of(name), options);
    ASSERT_TRUE(written) << written.error();
  }

  Result<std::string> transcribe(std::string_view model, double seconds = 2.0,
                                 std::optional<std::string> language = "en") {
    return LocalEngine::transcribe(app, audio(seconds), model, std::move(language));
  }

  testing::TempDir dir;
  // app is built from parts of core and from the folder's path, so both must be declared before
  // it.
  CoreState core;
  AppHandle app{core.db, core.transcribe, core.events, core.blocking, dir.path(), {}};
};

TEST_F(LocalEngineTest, TextIsTheSegmentsJoinedAndTrimmed) {
  struct Case {
    const char* what;
    std::string phrase;
    double seconds;
    bool multilingual;
    std::string expected;
  };
  // 35 s need a second 30 s window, so the phrase comes twice; the space between stays and the
  // outer one is trimmed. The trim also takes U+3000 and U+00A0. The lone byte \xc3 starts a
  // sequence that never ends and turns into U+FFFD.
  const Case cases[] = {
      {"one segment", " alpha one", 2.0, false, "alpha one"},
      {"a segment per 30 s window", " alpha one", 35.0, false, "alpha one alpha one"},
      {"only white space", " \t\u3000\u00a0", 2.0, false, ""},
      {"ill-formed UTF-8", " caf\xc3", 2.0, false, "caf\ufffd"},
      {"language detected", " bonjour", 2.0, true, "bonjour"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Several cases install under the same name; without this the cached model of the case before
    // would answer.
    LocalEngine::unload();
    std::string name = c.multilingual ? "ggml-tiny" : "ggml-tiny.en";
    install(name, c.phrase, c.multilingual);
    EXPECT_EQ(shown(transcribe(name, c.seconds, c.multilingual ? std::nullopt : std::optional<std::string>("en"))),
              c.expected);
  }
}

TEST_F(LocalEngineTest, SameModelIsLoadedOnce) {
  install("ggml-base.en", " alpha");
  ASSERT_EQ(shown(transcribe("ggml-base.en")), "alpha");
  // The cached model no longer needs its file.
  fs::remove(file_of("ggml-base.en"));
  EXPECT_EQ(shown(transcribe("ggml-base.en")), "alpha");
  EXPECT_EQ(LocalEngine::cached_model(), "ggml-base.en");
  EXPECT_EQ(LocalEngine::live_contexts(), 1u);
}

TEST_F(LocalEngineTest, SwitchingModelsLoadsTheNewOneAndFreesTheOld) {
  install("ggml-base.en", " alpha");
  install("ggml-small.en", " bravo");
  ASSERT_EQ(shown(transcribe("ggml-base.en")), "alpha");
  EXPECT_EQ(shown(transcribe("ggml-small.en")), "bravo");
  EXPECT_EQ(LocalEngine::cached_model(), "ggml-small.en");
  // The replaced model has to be freed, not just dropped from the cache, or each switch would keep
  // another one in memory.
  EXPECT_EQ(LocalEngine::live_contexts(), 1u);
  EXPECT_EQ(shown(transcribe("ggml-base.en")), "alpha");
}

TEST_F(LocalEngineTest, MissingModelFailsAndKeepsTheCachedOne) {
  install("ggml-base.en", " alpha");
  ASSERT_EQ(shown(transcribe("ggml-base.en")), "alpha");
  // The missing file is noticed before the cached model is given up, so a failed switch leaves the
  // earlier one loaded.
  EXPECT_EQ(shown(transcribe("ggml-small", 2.0, std::nullopt)),
            "error: Model ggml-small is not downloaded. Download it from Settings \u2192 Models.");
  EXPECT_EQ(LocalEngine::cached_model(), "ggml-base.en");
  fs::remove(file_of("ggml-base.en"));
  EXPECT_EQ(shown(transcribe("ggml-base.en")), "alpha");
}

TEST_F(LocalEngineTest, DeletingAnyModelEmptiesTheCache) {
  // Through the command table, as the pages and murmurly-ctl delete.
  CommandHandler handler(app, core.workers, command_table());
  auto delete_model = [&](std::string_view name) {
    // The answer arrives through a callback; the promise turns it into a value the test can wait
    // for.
    std::promise<Result<Json>> answer;
    EXPECT_TRUE(handler.dispatch("delete_model", Json{{"name", name}},
                                 [&](Result<Json> r) { answer.set_value(std::move(r)); }));
    return answer.get_future().get();
  };
  install("ggml-base.en", " alpha");
  ASSERT_EQ(shown(transcribe("ggml-base.en")), "alpha");
  EXPECT_EQ(delete_model("no-such-model").error(), "unknown model: no-such-model");
  EXPECT_EQ(LocalEngine::cached_model(), "ggml-base.en") << "a name outside the catalog changes nothing";
  // A catalog name succeeds even with no file to remove, and it empties the cache although a
  // different model is loaded.
  ASSERT_TRUE(delete_model("ggml-large-v3"));  // not even installed
  EXPECT_EQ(LocalEngine::cached_model(), std::nullopt);
  EXPECT_EQ(LocalEngine::live_contexts(), 0u);

  ASSERT_EQ(shown(transcribe("ggml-base.en")), "alpha");  // loaded again from its file
  ASSERT_TRUE(delete_model("ggml-base.en"));
  EXPECT_EQ(shown(transcribe("ggml-base.en")),
            "error: Model ggml-base.en is not downloaded. Download it from Settings \u2192 Models.");
}

TEST_F(LocalEngineTest, UnloadableFilesFailAndLeaveTheCacheAsItWas) {
  install("ggml-tiny.en", " valid");
  std::string valid;
  {
    std::ifstream in(file_of("ggml-tiny.en"), std::ios::binary);
    valid.assign(std::istreambuf_iterator<char>(in), {});
  }
  ASSERT_EQ(shown(transcribe("ggml-tiny.en")), "valid");
  struct Case {
    const char* what;
    std::string bytes;
  };
  // Half of the file ends among the tensors, 30 bytes end in the header, and the last case keeps
  // the length but swaps the first four bytes. They are written under ggml-base.en while
  // ggml-tiny.en stays loaded.
  const Case cases[] = {
      {"empty", ""},
      {"an error page", "<html>404 Not Found</html>\n"},
      {"cut in the tensors", valid.substr(0, valid.size() / 2)},
      {"cut in the header", valid.substr(0, 30)},
      // whisper.cpp alone would take this for an empty model and abort later.
      {"cut before the first tensor", valid.substr(0, valid.find("encoder.positional_embedding") - 20)},
      {"another format", "GGUF" + valid.substr(4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::ofstream(file_of("ggml-base.en"), std::ios::binary | std::ios::trunc) << c.bytes;
    EXPECT_EQ(shown(transcribe("ggml-base.en")), "error: Failed to create a new whisper context.");
    EXPECT_EQ(LocalEngine::cached_model(), "ggml-tiny.en");
    // Still one: a failed load must release whatever it had built.
    EXPECT_EQ(LocalEngine::live_contexts(), 1u);
  }
}

TEST_F(LocalEngineTest, RefusesEmptyRecordingsAndNamesOutsideTheCatalog) {
  install("ggml-tiny.en", " alpha");
  EXPECT_EQ(shown(LocalEngine::transcribe(app, {}, "ggml-tiny.en", "en")), "error: Input sample buffer was empty.");

  // The name comes from the settings record; it never becomes a path outside the folder.
  std::ofstream(dir.path() / "escape.bin") << "not a model";
  // shown receives the error string itself, which converts to a successful result, so the text has
  // no error prefix. The file written above lies where models/../escape.bin leads, so without the
  // catalog check the engine could reach it.
  EXPECT_EQ(shown(transcribe("../escape").error()), "unknown model: ../escape");

  // An error takes the place of the data folder. ggml-base is not installed either, yet the
  // folder's error is the one reported, so it is looked at first.
  AppHandle homeless{core.db, core.transcribe, core.events, core.blocking, fail("no home directory"), {}};
  EXPECT_EQ(shown(LocalEngine::transcribe(homeless, audio(1.0), "ggml-base", std::nullopt)),
            "error: no home directory");
}

TEST_F(LocalEngineTest, ConcurrentTranscriptionsShareTheModelWithTheirOwnState) {
  install("ggml-base.en", " alpha");
  ASSERT_EQ(shown(transcribe("ggml-base.en")), "alpha");
  // Each run has its own thread. One that starts after the unload below finds the cache empty and
  // loads the file again, so either order gives the same text.
  std::vector<std::future<Result<std::string>>> runs;
  for (int i = 0; i < 4; ++i)
    runs.push_back(std::async(std::launch::async, [&] { return transcribe("ggml-base.en", 3.0); }));
  // Dropping the cache meanwhile frees nothing that a running call holds.
  LocalEngine::unload();
  for (auto& run : runs) EXPECT_EQ(shown(run.get()), "alpha");
  // ...and whatever the calls held is freed once they are done.
  LocalEngine::unload();
  EXPECT_EQ(LocalEngine::live_contexts(), 0u);
  EXPECT_EQ(LoadedModel::live_states(), 0u);
}

TEST_F(LocalEngineTest, OverlappingCallsEachDecodeWithTheModelTheyAskedFor) {
  install("ggml-base.en", " alpha");
  install("ggml-small.en", " bravo");
  const std::pair<const char*, const char*> wanted[] = {{"ggml-base.en", "alpha"}, {"ggml-small.en", "bravo"}};
  std::vector<std::future<void>> callers;
  for (int caller = 0; caller < 4; ++caller) {
    callers.push_back(std::async(std::launch::async, [&, caller] {
      for (int round = 0; round < 2; ++round) {
        // Callers 0 and 2 ask for base and then small, callers 1 and 3 for small and then base. A
        // call must decode with its own model even when another call has replaced the cached one
        // meanwhile.
        auto [model, phrase] = wanted[(caller + round) % 2];
        EXPECT_EQ(shown(transcribe(model, 1.0)), phrase) << model;
      }
    }));
  }
  for (auto& caller : callers) caller.get();
  EXPECT_EQ(LocalEngine::live_contexts(), 1u);
}

TEST_F(LocalEngineTest, DictationsInTurnReuseTheStateMadeWithTheModel) {
  install("ggml-base.en", " alpha");
  // The counter covers the whole process, so the test looks at the difference.
  const auto before = LoadedModel::states_created();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(shown(transcribe("ggml-base.en")), "alpha");
  EXPECT_EQ(LoadedModel::states_created() - before, 1u);
  EXPECT_EQ(LoadedModel::live_states(), 1u);
}

TEST_F(LocalEngineTest, BackgroundLoadCachesTheModelAndTheDictationWaitsForIt) {
  install("ggml-base.en", " alpha");
  install("ggml-small.en", " bravo");
  const auto before = LoadedModel::states_created();
  // The dictation right behind the load waits for it rather than loading again.
  LocalEngine::begin_loading(app, "ggml-base.en");
  EXPECT_EQ(shown(transcribe("ggml-base.en")), "alpha");
  EXPECT_EQ(LoadedModel::states_created() - before, 1u);

  // Without a dictation, the model is simply there when it is needed.
  LocalEngine::begin_loading(app, "ggml-small.en");
  // The load runs in the background, so its end is polled; removing the file earlier could make
  // the load fail.
  ASSERT_TRUE(eventually([] { return LocalEngine::cached_model() == "ggml-small.en"; }));
  fs::remove(file_of("ggml-small.en"));
  EXPECT_EQ(shown(transcribe("ggml-small.en")), "bravo");
  EXPECT_EQ(LoadedModel::states_created() - before, 2u);
  // Polled, as the replaced model may be freed a moment after the new name shows in the cache.
  EXPECT_TRUE(eventually([] { return LocalEngine::live_contexts() == 1; }));
}

TEST_F(LocalEngineTest, FailedBackgroundLoadIsNotRemembered) {
  // This call reports no failure. The failed load must not be held against a later call, so the
  // retry after the install reads the file afresh.
  LocalEngine::begin_loading(app, "ggml-base.en");  // not downloaded yet
  EXPECT_EQ(shown(transcribe("ggml-base.en")),
            "error: Model ggml-base.en is not downloaded. Download it from Settings \u2192 Models.");
  install("ggml-base.en", " alpha");
  EXPECT_EQ(shown(transcribe("ggml-base.en")), "alpha");
  // Names outside the catalog never start anything.
  LocalEngine::begin_loading(app, "../escape");
  EXPECT_EQ(LocalEngine::cached_model(), "ggml-base.en");
}

TEST_F(LocalEngineTest, DeletingAModelWhileAnotherLoadsLeavesTheCacheEmpty) {
  install("ggml-base.en", " alpha");
  {
    CoreState own;  // its blocking pool ends with the scope, after the load
    AppHandle loading_app{own.db, own.transcribe, own.events, own.blocking, dir.path(), {}};
    // The load may be running or already done when the delete comes. A running load must have its
    // result discarded, a finished one is taken out of the cache, so both orders end empty.
    LocalEngine::begin_loading(loading_app, "ggml-base.en");
    ASSERT_TRUE(engine_local::delete_model(loading_app, "ggml-large-v3"));  // any model empties the cache
  }
  EXPECT_EQ(LocalEngine::cached_model(), std::nullopt);
  EXPECT_EQ(LocalEngine::live_contexts(), 0u);
}

TEST_F(LocalEngineTest, FastModeDecodesShortRecordingsWithTheSameModel) {
  install("ggml-base.en", " alpha");
  // The lengths cover the fast mode's ranges: 0.3 and 2 s get the smallest window of 256, 24 s get
  // 1200 + 128 = 1328, and 26 s get 0, the full window.
  for (double seconds : {0.3, 2.0, 24.0, 26.0}) {
    auto options = engine_local::recognition_options(static_cast<std::size_t>(seconds * kSampleRate), true);
    EXPECT_EQ(shown(LocalEngine::transcribe(app, audio(seconds), "ggml-base.en", "en", options)), "alpha") << seconds;
  }
}

TEST_F(LocalEngineTest, ARecognitionToldToStopGivesUpAndOneThatRunsSaysWhenItDecodes) {
  install("ggml-base.en", " alpha");
  struct Case {
    bool stop;
    std::string text;
    bool decoded;
  };
  for (const auto& [stop, text, decoded] : {Case{false, "alpha", true}, Case{true, "error: recognition abandoned", false}}) {
    // Both flags are handed over as pointers and must outlive the call. decoding starts false in
    // each round, so a true can come from the engine alone.
    std::atomic<bool> stopping = stop, decoding = false;
    engine_local::RecognitionOptions options;
    options.abandon = &stopping;
    options.decoding = &decoding;
    EXPECT_EQ(shown(LocalEngine::transcribe(app, audio(2.0), "ggml-base.en", "en", options)), text) << stop;
    EXPECT_EQ(decoding.load(), decoded) << stop;
  }
}

TEST(RecognitionOptions, FastModeSizesTheEncoderToTheAudio) {
  struct Case {
    std::size_t samples;
    bool fast;
    int audio_ctx;
  };
  // A step is 320 samples, rounded up, and 128 is added: 40960 samples give 128 + 128 = 256, one
  // more gives 129 + 128 = 257. At 24.99 s, 399840 samples make 1249.5 steps, taken as 1250, so
  // 1378. From 25 s the result is 0, the whole window.
  const Case cases[] = {
      {3 * kSampleRate, false, 0},       // off: the whole window
      {0, true, 256},                    // never below 256
      {kSampleRate / 2, true, 256},      // 25 + 128
      {40960, true, 256},                // 2.56 s: 128 + 128
      {40961, true, 257},                // a part of a step counts as a step
      {3 * kSampleRate, true, 278},      // 150 + 128
      {kSampleRate * 2499 / 100, true, 1378},
      {25 * kSampleRate, true, 0},       // the full window from 25 s
      {60 * kSampleRate, true, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(engine_local::recognition_options(c.samples, c.fast).audio_ctx, c.audio_ctx) << c.samples << " " << c.fast;
}

// A /sys/devices/system/cpu of its own: online list and each CPU's siblings.
class CpuTree {
 public:
  // Writes the online list and one topology file for each pair. A CPU that is online but has no
  // pair gets no topology folder, which is how a gap is set up.
  CpuTree(const std::string& online, const std::vector<std::pair<int, std::string>>& siblings,
          const char* file = "core_cpus_list") {
    std::ofstream(dir.path() / "online") << online << "\n";
    for (const auto& [cpu, list] : siblings) {
      auto topology = dir.path() / ("cpu" + std::to_string(cpu)) / "topology";
      fs::create_directories(topology);
      std::ofstream(topology / file) << list << "\n";
    }
  }
  // The reference is valid as long as the object. A temporary CpuTree lives to the end of the full
  // expression, so its path can go straight to physical_cores.
  const fs::path& path() const { return dir.path(); }

 private:
  testing::TempDir dir;
};

TEST(RecognitionThreads, OnePerPhysicalCoreOfTheOnlineProcessors) {
  const std::vector<std::pair<int, std::string>> two_cores_two_threads = {{0, "0,2"}, {1, "1,3"}, {2, "0,2"}, {3, "1,3"}};
  EXPECT_EQ(engine_local::physical_cores(CpuTree("0-3", two_cores_two_threads).path()), 2);
  // CPU 2 is offline, but 0 still stands for the first core, and 1 and 3 share the second, so the
  // count stays 2.
  EXPECT_EQ(engine_local::physical_cores(CpuTree("0-1,3", two_cores_two_threads).path()), 2);
  EXPECT_EQ(engine_local::physical_cores(CpuTree("0,2", two_cores_two_threads).path()), 1);
  EXPECT_EQ(engine_local::physical_cores(CpuTree("0-2", {{0, "0"}, {1, "1"}, {2, "2"}}).path()), 3);
  // Older kernels name the list differently.
  EXPECT_EQ(engine_local::physical_cores(CpuTree("0-3", two_cores_two_threads, "thread_siblings_list").path()), 2);

  // Whatever cannot be read leaves the choice to the online count.
  EXPECT_EQ(engine_local::physical_cores(CpuTree("0-1", {{0, "0"}}).path()), std::nullopt);
  EXPECT_EQ(engine_local::physical_cores(CpuTree("", {}).path()), std::nullopt);
  EXPECT_EQ(engine_local::physical_cores(CpuTree("3-1", {}).path()), std::nullopt);
  EXPECT_EQ(engine_local::physical_cores(CpuTree("x", {}).path()), std::nullopt);
  EXPECT_EQ(engine_local::physical_cores("/nonexistent"), std::nullopt);
  // This reads the machine the test runs on, so the exact count is unknown; at least one thread is
  // required.
  EXPECT_GE(engine_local::recognition_threads(), 1);
}

TEST(LocalEngineFailures, WhisperResultsHaveTheirTexts) {
  // -8 and -9 share one text. The codes without a text of their own, the positive one included,
  // get the generic sentence with the number appended.
  const std::pair<int, const char*> cases[] = {
      {-2, "Failed to calculate the spectrogram for some reason."},
      {-6, "Failed to run the encoder."},
      {-8, "Failed to run the decoder."},
      {-9, "Failed to run the decoder."},
      {-7, "Generic whisper error. Varies depending on the function. Error code: -7"},
      {3, "Generic whisper error. Varies depending on the function. Error code: 3"},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(engine_local::whisper_failure_text(code), text) << code;
}

}  // namespace
}  // namespace murmurly
