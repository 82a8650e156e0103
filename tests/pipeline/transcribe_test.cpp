// The dictation pipeline after a recording: engine choice, silence, dictionary,
// typing, history and what the overlay and the pages are told.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <mutex>

#include "account/memory_keystore.h"
#include "account/mock_hollowpeak.h"
#include "app/startup.h"
#include "audio/fake_audio_backend.h"
#include "engines/loaded_model.h"
#include "engines/local_engine.h"
#include "fixtures/eventually.h"
#include "fixtures/temp_dir.h"
#include "pipeline/overlay.h"
#include "pipeline/transcribe.h"
#include "platform/injector.h"
#include "store/dictionary_store.h"
#include "store/history.h"
#include "store/settings.h"
#include "test_model/test_model.h"

namespace murmurly {
namespace {

// Keeps each window call as a short string in call order, so a test can compare the whole sequence
// at once. The window label is dropped from the log. The mutex lets calls arrive on one thread
// while the test reads on another.
class RecordingWindows final : public platform::WindowHost {
 public:
  bool exists(std::string_view label) override { return label == "overlay"; }
  void show(std::string_view) override { log("show"); }
  void hide(std::string_view) override { log("hide"); }
  void place(std::string_view, platform::ScreenEdge edge) override {
    log(edge == platform::ScreenEdge::top ? "place top" : "place bottom");
  }
  // Returns a copy taken under the lock, so a test can walk the list while later calls are still
  // being logged.
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  void log(std::string what) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(what));
  }
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

// Stands in for the desktop's keyboard: what would have been typed.
class RecordingInjector final : public platform::TextInjector {
 public:
  Status type_text(std::string_view utf8) override {
    // A refusal returns before the append, so typed holds nothing from a failed attempt.
    if (refuse) return fail("no display");
    // Text is appended, not replaced, so a test that dictates several times has to clear typed
    // between runs.
    typed += utf8;
    return {};
  }
  std::string typed;
  bool refuse = false;
};

class Pipeline : public ::testing::Test {
 protected:
  void SetUp() override {
    // The variable belongs to the whole process, which is why TearDown removes it again.
    setenv("HOLLOWPEAK_API_BASE", service.base_url().c_str(), 1);
    // No audio backend is set here; LocalDictation adds one, and the tests in this fixture pass
    // their samples in directly.
    app.platform = {&windows, nullptr, &keys, &injector, nullptr};
    events_seen = core.events.subscribe([this](const std::string& name, const Json& payload) {
      std::lock_guard lock(mutex);
      // State changes go to their own list, so the exact comparisons against seen() do not have to
      // include them.
      if (name == kDictationStateEvent) {
        states.push_back(payload.value("state", std::string()));
      } else if (name == "live-text") {
        // Its own suite (live_pieces_test.cpp) follows it.
      } else {
        // An entry is the event name, a space and the dumped payload, for example: overlay-state
        // {"state":"idle"}.
        events.push_back(name + " " + json::dump(payload));
      }
    });
  }
  void TearDown() override { unsetenv("HOLLOWPEAK_API_BASE"); }

  // Not part of SetUp, because one test needs the pipeline to run without a database.
  void open_database() { ASSERT_TRUE(core.db.init(dir.path())); }
  // Starts from default settings on every call, so nothing carries over from an earlier one. The
  // engine is set to cloud before change runs, which lets a test override it.
  void use_settings(const std::function<void(Settings&)>& change) {
    Settings s;
    s.engine = "cloud";
    change(s);
    ASSERT_TRUE(update_settings(core.db, s));
  }
  void service_says(const std::string& body) { service.answer("/v1/voice/transcribe", {200, body}); }
  // Needs an open database, since the pool and the list are dereferenced without a check.
  std::vector<HistoryEntry> history() { return *list_history(**core.db.pool(), std::nullopt); }
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex);
    return events;
  }
  // One second at 16 kHz. The constant 0.25 is far above the 0.001 silence threshold, so the run
  // goes on to the engine.
  static std::vector<float> speech() { return std::vector<float>(16000, 0.25f); }

  testing::TempDir dir;
  testing::MockHollowpeak service;
  testing::MemoryKeyStore keys{"test-key"};
  RecordingWindows windows;
  RecordingInjector injector;
  CoreState core;
  AppHandle app{core.db, core.transcribe, core.events, core.blocking, dir.path(), {}};
  std::vector<std::string> states_seen() {
    std::lock_guard lock(mutex);
    return states;
  }

  // Guards events and states, which the subscription callback writes and the tests read through
  // seen() and states_seen().
  std::mutex mutex;
  std::vector<std::string> events;
  std::vector<std::string> states;  // "dictation-state", apart from the other events
  // Declared last and so destroyed first, while the mutex and the lists its callback writes to
  // still exist.
  EventBus::Subscription events_seen;
};

TEST_F(Pipeline, CloudDictationIsRewrittenTypedStoredAndAnnounced) {
  open_database();
  use_settings([](Settings&) {});
  // Replaces "world" with "there", so "hello world" from the service must come out as "hello
  // there" in the result, the typed text, the history row and the event.
  ASSERT_TRUE(upsert_entry(**core.db.pool(), {"", "world", "there", false, true, ""}));
  // The 900 ms here differ from the 1234 ms passed to the run, so the history row shows which of
  // the two is stored.
  service_says(R"({"text":"hello world","language":"en","duration_ms":900})");

  auto text = transcribe::run_transcription(app, speech(), 1234);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "hello there");
  EXPECT_EQ(injector.typed, "hello there");
  auto rows = history();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].text, "hello there");
  EXPECT_EQ(rows[0].engine, "cloud");
  EXPECT_EQ(rows[0].model, "whisper-large-v3");
  EXPECT_EQ(rows[0].language, "en");
  EXPECT_EQ(rows[0].duration_ms, 1234);
  EXPECT_EQ(rows[0].word_count, 2);
  EXPECT_TRUE(rows[0].injected);
  // Comparing the whole list fixes the order too: the overlay goes idle before the capture is
  // announced as complete.
  EXPECT_EQ(seen(), (std::vector<std::string>{R"(overlay-state {"state":"idle"})",
                                              R"(capture {"state":"complete","text":"hello there","error":null})"}));
  EXPECT_EQ(windows.calls(), std::vector<std::string>{"hide"});
}

TEST_F(Pipeline, InjectionFlagFollowsAutoInjectAndTypingOutcome) {
  open_database();
  struct Case {
    const char* name;
    bool auto_inject;
    bool typing_fails;
    const char* reply_text;
    bool injected;
    const char* typed;
  };
  // Typing that is switched off and typing that fails end alike: the text is still returned and
  // stored, with injected false. An empty reply gives injected true although nothing was typed.
  const Case cases[] = {
      {"typed", true, false, "one", true, "one"},
      {"auto-inject off", false, false, "two", false, ""},
      {"typing fails", true, true, "three", false, ""},
      {"empty text counts as typed", true, false, "", true, ""},
  };
  for (const auto& c : cases) {
    // Leaves each case with exactly one row to find, its own.
    ASSERT_TRUE(clear_history(**core.db.pool()));
    use_settings([&](Settings& s) { s.auto_inject = c.auto_inject; });
    injector.typed.clear();
    injector.refuse = c.typing_fails;
    service_says(std::string(R"({"text":")") + c.reply_text + "\"}");
    auto text = transcribe::run_transcription(app, speech(), 10);
    ASSERT_TRUE(text) << c.name << ": " << text.error();
    EXPECT_EQ(*text, c.reply_text) << c.name;
    EXPECT_EQ(injector.typed, c.typed) << c.name;
    auto rows = history();
    ASSERT_EQ(rows.size(), 1u) << c.name;
    EXPECT_EQ(rows[0].injected, c.injected) << c.name;
    // The replies in this test carry no language, and the row keeps it absent instead of filling
    // in a default.
    EXPECT_EQ(rows[0].language, std::nullopt) << c.name;
  }
}

TEST_F(Pipeline, SilenceFailsWithoutTouchingTheEngineOrHistory) {
  open_database();
  use_settings([](Settings&) {});
  // No samples at all, a full second just under the 0.001 threshold, and negative zeros.
  for (const auto& samples : {std::vector<float>{}, std::vector<float>(16000, 0.0009f), std::vector<float>(8, -0.0f)}) {
    auto text = transcribe::run_transcription(app, samples, 5);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error(), "Microphone returned silence. Check your input device.");
  }
  EXPECT_TRUE(service.requests().empty());
  EXPECT_TRUE(history().empty());
  // Three runs have added events by now, so only the last one is compared.
  EXPECT_EQ(seen().back(),
            R"(capture {"state":"error","text":null,"error":"Microphone returned silence. Check your input device."})");
  // The overlay stays up to show the error; a successful run ends with "hide" instead.
  EXPECT_EQ(windows.calls().back(), "show");
}

// The microphone went away mid-dictation (unplugged, the sound server
// restarted): what was heard before is still dictated, and a recording left
// with nothing says why instead of blaming the input device.
TEST_F(Pipeline, ARecordingCutOffSaysSoWhenNothingWasHeardAndKeepsWhatWas) {
  open_database();
  use_settings([](Settings&) {});
  const std::string why = "lost the connection to the sound server: Connection terminated";
  auto silent = transcribe::run_transcription(app, transcribe::Recording{std::vector<float>(16000, 0.0f), 1000, why, nullptr});
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error(), transcribe::cut_off_text(why));
  // Checks that the reason itself reaches the user, which the comparison with cut_off_text alone
  // would not prove.
  EXPECT_TRUE(silent.error().find(why) != std::string::npos);
  EXPECT_TRUE(service.requests().empty());

  service_says(R"({"text":"heard before","language":"en","duration_ms":900})");
  // The same reason is passed along with audible samples, and now it must not turn the run into a
  // failure.
  auto heard = transcribe::run_transcription(app, transcribe::Recording{speech(), 1000, why, nullptr});
  ASSERT_TRUE(heard) << heard.error();
  EXPECT_EQ(*heard, "heard before");
  EXPECT_EQ(history().size(), 1u);
}

TEST_F(Pipeline, SilenceThresholdIsInclusive) {
  EXPECT_FALSE(transcribe::is_silent(std::vector<float>{0.0f, -0.001f}));
  EXPECT_FALSE(transcribe::is_silent(std::vector<float>{0.001f}));
  EXPECT_TRUE(transcribe::is_silent(std::vector<float>{0.000999f, -0.000999f}));
  EXPECT_TRUE(transcribe::is_silent({}));
}

TEST_F(Pipeline, MissingDatabaseEndsOnTheErrorOverlayNotOnTranscribing) {
  auto text = transcribe::run_transcription(app, speech(), 5);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), "database not initialized");
  EXPECT_EQ(seen(), (std::vector<std::string>{
                        R"(overlay-state {"state":"error"})",
                        R"(capture {"state":"error","text":null,"error":"database not initialized"})"}));
}

TEST_F(Pipeline, EngineFailuresAreReportedAsTheirText) {
  open_database();
  use_settings([](Settings&) {});
  service.answer("/v1/voice/transcribe", {500, "overloaded"});
  auto text = transcribe::run_transcription(app, speech(), 5);
  ASSERT_FALSE(text);
  // Built and dumped as JSON so the error text is escaped as in the real payload. The comparison
  // is on text, so the keys go in as state, text, error.
  Json event = Json::object();
  event["state"] = "error";
  event["text"] = nullptr;
  event["error"] = text.error();
  EXPECT_EQ(seen().back(), "capture " + json::dump(event));
  EXPECT_NE(text.error().find("overloaded"), std::string::npos) << text.error();
  EXPECT_TRUE(history().empty());
}

TEST_F(Pipeline, OtherEngineNamesUseTheLocalEngine) {
  open_database();
  use_settings([](Settings& s) {
    // The capital letter is the point: only the exact name "cloud" selects the service. No model
    // file exists in this directory, so the error naming the model shows that the local engine was
    // tried.
    s.engine = "Cloud";
    s.local_model = "ggml-tiny.en";
  });
  auto text = transcribe::run_transcription(app, speech(), 5);
  ASSERT_FALSE(text);
  EXPECT_NE(text.error().find("ggml-tiny.en"), std::string::npos) << text.error();
  EXPECT_TRUE(service.requests().empty());
}

// Stretches of a 440 Hz tone at 16 kHz: (milliseconds, amplitude).
std::vector<float> tones(std::initializer_list<std::pair<int, float>> stretches) {
  // The sample count so far serves as the time index, so the phase runs on across stretches. At 16
  // samples per millisecond, 1000, 500 and 1000 ms give 40000 samples.
  std::vector<float> samples;
  for (auto [ms, amplitude] : stretches)
    for (int i = 0; i < ms * 16; ++i)
      samples.push_back(amplitude * static_cast<float>(std::sin(2 * M_PI * 440 * samples.size() / 16000.0)));
  return samples;
}

TEST_F(Pipeline, UploadHoldsTheSpeechWithoutTheSilenceAroundIt) {
  open_database();
  use_settings([](Settings&) {});
  service_says(R"({"text":"hello"})");
  auto text = transcribe::run_transcription(app, tones({{1000, 0.0f}, {500, 0.3f}, {1000, 0.0f}}), 2500);
  ASSERT_TRUE(text) << text.error();
  auto requests = service.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The margins leave 200 + 500 + 200 = 900 ms, which is 28800 bytes after the 44-byte header,
  // 28844 in all. Untrimmed, the 2500 ms would take 80044.
  auto parts = testing::form_parts(requests[0]);
  ASSERT_FALSE(parts.empty());
  ASSERT_EQ(parts[0].name, "audio");
  // 500 ms of speech and 200 ms of margin on each side, 16-bit mono at 16 kHz.
  EXPECT_EQ(parts[0].data.size(), 44u + 2 * 900 * 16);
  // The history still counts from the press to the stop.
  EXPECT_EQ(history().at(0).duration_ms, 2500);
}

// Dictations through the microphone commands, recognised on the device.
class LocalDictation : public Pipeline {
 protected:
  void SetUp() override {
    // Has to come first: it assigns the whole platform struct and would wipe the audio backend set
    // below.
    Pipeline::SetUp();
    // The loaded model is shared through static calls, so one left by an earlier test would make
    // the load check pass at once.
    LocalEngine::unload();
    microphone.devices = {{"mic", "Microphone", testing::InputFormat{16000, 1, testing::SampleFormat::f32}}};
    microphone.default_id = "mic";
    microphone.blocks = std::vector<std::vector<float>>{tones({{300, 0.0f}, {1000, 0.3f}, {300, 0.0f}})};
    app.platform.audio = &microphone;
    std::filesystem::create_directories(dir.path() / "models");
    tools::TestModelSpec model;
    // The leading space is missing from the text the test expects, so the run also covers its
    // removal.
    model.phrase = " recognised on the device";
    ASSERT_TRUE(tools::write_test_model(dir.path() / "models" / "ggml-tiny.en.bin", model));
    open_database();
  }
  void TearDown() override {
    LocalEngine::unload();
    Pipeline::TearDown();
  }

  testing::FakeAudioBackend microphone;
};

TEST_F(LocalDictation, ModelIsLoadedWhileTheUserSpeaks) {
  // The order matters: the first pass creates the one state, and the second must reuse it.
  for (bool fast : {false, true}) {
    SCOPED_TRACE(fast ? "fast mode" : "full window");
    use_settings([&](Settings& s) {
      s.engine = "local";
      s.local_model = "ggml-tiny.en";
      s.fast_short_dictations = fast;
    });
    // The counter is compared as a difference, so states created earlier do not matter.
    const auto states_before = engine_local::LoadedModel::states_created();
    ASSERT_TRUE(transcribe::start_capture(app));
    // The capture start began the load: the model is there before the stop.
    EXPECT_TRUE(testing::eventually([] { return LocalEngine::cached_model() == "ggml-tiny.en"; }));
    EXPECT_TRUE(app.transcribe.active_capture.occupied());

    // Called only after the load has been seen with the capture still active, which proves that
    // stopping did not trigger it.
    auto text = transcribe::stop_capture(app);
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, "recognised on the device");
    // The second dictation finds the model and its state as the first left them.
    EXPECT_EQ(engine_local::LoadedModel::states_created() - states_before, fast ? 0u : 1u);
  }
}

TEST_F(Pipeline, TheOverlayIsPlacedAtTheChosenEdgeBeforeItShows) {
  open_database();
  // Only the exact word "top" selects the top edge; a capitalised or unknown value falls back to
  // the bottom.
  const std::pair<const char*, const char*> cases[] = {
      {"top", "place top"}, {"bottom", "place bottom"}, {"Top", "place bottom"}, {"left", "place bottom"}};
  for (const auto& [position, placed] : cases) {
    use_settings([position](Settings& s) { s.overlay_position = position; });
    // Marks where this case begins in the log, so the calls of earlier cases are left out.
    const auto before = windows.calls().size();
    overlay::set_state(app, "recording");
    overlay::set_state(app, "idle");
    const auto calls = windows.calls();
    EXPECT_EQ(std::vector<std::string>(calls.begin() + static_cast<std::ptrdiff_t>(before), calls.end()),
              (std::vector<std::string>{placed, "show", "hide"}))
        << position;
  }
}

TEST(LocalLanguage, EnglishOnlyModelsGetEnglish) {
  struct Case {
    const char* model;
    std::optional<std::string> language;
  };
  // The suffix must be ".en" with its dot and in lower case: "en" and "x.EN" get no language,
  // while a bare ".en" is enough.
  const Case cases[] = {{"ggml-base.en", "en"}, {"ggml-base", std::nullopt}, {".en", "en"}, {"en", std::nullopt},
                        {"ggml-large-v3", std::nullopt}, {"x.EN", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(transcribe::local_language(c.model), c.language) << c.model;
}

TEST_F(Pipeline, StopAndCancelWithoutACapture) {
  open_database();
  auto stopped = transcribe::stop_capture(app);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "no capture running");
  EXPECT_TRUE(seen().empty());
  EXPECT_TRUE(windows.calls().empty());

  // Unlike stop, which returned an error and announced nothing, cancel hides the overlay and
  // reports "cancelled" even with no capture running.
  transcribe::cancel_capture(app);
  EXPECT_EQ(seen(), (std::vector<std::string>{R"(overlay-state {"state":"idle"})",
                                              R"(capture {"state":"cancelled","text":null,"error":null})"}));
  EXPECT_EQ(windows.calls(), std::vector<std::string>{"hide"});
}

TEST_F(Pipeline, StartWithoutMicrophoneBackendChangesNothing) {
  open_database();
  auto started = transcribe::start_capture(app);
  ASSERT_FALSE(started);
  // The failed start leaves no capture behind and announces none.
  EXPECT_FALSE(app.transcribe.active_capture.occupied());
  EXPECT_TRUE(seen().empty());
}

}  // namespace
}  // namespace murmurly
