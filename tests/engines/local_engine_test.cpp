// The on-device engine with whisper.cpp running real (generated) models: each
// test model says a known phrase, so a text shows which model produced it.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "app/startup.h"
#include "engines/local_engine.h"
#include "fixtures/temp_dir.h"
#include "models/model_files.h"
#include "test_model/test_model.h"

namespace murmurly {
namespace {

namespace fs = std::filesystem;

constexpr int kSampleRate = 16000;

std::vector<float> audio(double seconds) {
  std::vector<float> samples(static_cast<std::size_t>(seconds * kSampleRate));
  for (std::size_t i = 0; i < samples.size(); ++i)
    samples[i] = 0.2f * static_cast<float>(std::sin(2.0 * M_PI * 440.0 * static_cast<double>(i) / kSampleRate));
  return samples;
}

// The text, or the error marked as such: comparable, and printable on failure.
std::string shown(const Result<std::string>& result) { return result ? *result : "error: " + result.error(); }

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
  const Case cases[] = {
      {"one segment", " alpha one", 2.0, false, "alpha one"},
      {"a segment per 30 s window", " alpha one", 35.0, false, "alpha one alpha one"},
      {"only white space", " \t\u3000\u00a0", 2.0, false, ""},
      {"ill-formed UTF-8", " caf\xc3", 2.0, false, "caf\ufffd"},
      {"language detected", " bonjour", 2.0, true, "bonjour"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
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
  EXPECT_EQ(LocalEngine::live_contexts(), 1u);
  EXPECT_EQ(shown(transcribe("ggml-base.en")), "alpha");
}

TEST_F(LocalEngineTest, MissingModelFailsAndKeepsTheCachedOne) {
  install("ggml-base.en", " alpha");
  ASSERT_EQ(shown(transcribe("ggml-base.en")), "alpha");
  EXPECT_EQ(shown(transcribe("ggml-small", 2.0, std::nullopt)),
            "error: Model ggml-small is not downloaded. Download it from Settings \u2192 Models.");
  EXPECT_EQ(LocalEngine::cached_model(), "ggml-base.en");
  fs::remove(file_of("ggml-base.en"));
  EXPECT_EQ(shown(transcribe("ggml-base.en")), "alpha");
}

TEST_F(LocalEngineTest, DeletingAnyModelEmptiesTheCache) {
  install("ggml-base.en", " alpha");
  ASSERT_EQ(shown(transcribe("ggml-base.en")), "alpha");
  ASSERT_TRUE(models::delete_model(app, "ggml-large-v3"));  // not even installed
  EXPECT_EQ(LocalEngine::cached_model(), std::nullopt);
  EXPECT_EQ(LocalEngine::live_contexts(), 0u);

  ASSERT_EQ(shown(transcribe("ggml-base.en")), "alpha");  // loaded again from its file
  ASSERT_TRUE(models::delete_model(app, "ggml-base.en"));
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
    EXPECT_EQ(LocalEngine::live_contexts(), 1u);
  }
}

TEST_F(LocalEngineTest, RefusesEmptyRecordingsAndNamesOutsideTheCatalog) {
  install("ggml-tiny.en", " alpha");
  EXPECT_EQ(shown(LocalEngine::transcribe(app, {}, "ggml-tiny.en", "en")), "error: Input sample buffer was empty.");

  // The name comes from the settings record; it never becomes a path outside the folder.
  std::ofstream(dir.path() / "escape.bin") << "not a model";
  EXPECT_EQ(shown(transcribe("../escape").error()), "unknown model: ../escape");

  AppHandle homeless{core.db, core.transcribe, core.events, core.blocking, fail("no home directory"), {}};
  EXPECT_EQ(shown(LocalEngine::transcribe(homeless, audio(1.0), "ggml-base", std::nullopt)),
            "error: no home directory");
}

TEST_F(LocalEngineTest, ConcurrentTranscriptionsShareTheModelWithTheirOwnState) {
  install("ggml-base.en", " alpha");
  ASSERT_EQ(shown(transcribe("ggml-base.en")), "alpha");
  std::vector<std::future<Result<std::string>>> runs;
  for (int i = 0; i < 4; ++i)
    runs.push_back(std::async(std::launch::async, [&] { return transcribe("ggml-base.en", 3.0); }));
  // Dropping the cache meanwhile frees nothing that a running call holds.
  LocalEngine::unload();
  for (auto& run : runs) EXPECT_EQ(shown(run.get()), "alpha");
  // ...and whatever the calls held is freed once they are done.
  LocalEngine::unload();
  EXPECT_EQ(LocalEngine::live_contexts(), 0u);
}

TEST_F(LocalEngineTest, OverlappingCallsEachDecodeWithTheModelTheyAskedFor) {
  install("ggml-base.en", " alpha");
  install("ggml-small.en", " bravo");
  const std::pair<const char*, const char*> wanted[] = {{"ggml-base.en", "alpha"}, {"ggml-small.en", "bravo"}};
  std::vector<std::future<void>> callers;
  for (int caller = 0; caller < 4; ++caller) {
    callers.push_back(std::async(std::launch::async, [&, caller] {
      for (int round = 0; round < 2; ++round) {
        auto [model, phrase] = wanted[(caller + round) % 2];
        EXPECT_EQ(shown(transcribe(model, 1.0)), phrase) << model;
      }
    }));
  }
  for (auto& caller : callers) caller.get();
  EXPECT_EQ(LocalEngine::live_contexts(), 1u);
}

TEST(LocalEngineFailures, WhisperResultsHaveTheirTexts) {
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
