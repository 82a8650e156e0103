// Dictation by key inside the core: presses and releases in each mode, their
// order kept even when the microphone is slow to open, recognition beside the
// queue, failures shown where nobody waits for them, and the state as one word.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

#include "account/memory_keystore.h"
#include "account/mock_hollowpeak.h"
#include "app/startup.h"
#include "audio/fake_audio_backend.h"
#include "fixtures/temp_dir.h"
#include "pipeline/dictation.h"
#include "platform/sounds.h"
#include "store/history.h"
#include "store/settings.h"

namespace murmurly {
namespace {

using namespace std::chrono_literals;
using testing::FakeAudioBackend;

// Drives the dictation functions (press, release, toggle, cancel) with a fake microphone and a
// mock cloud service, and judges them by the events they publish. SetUp subscribes to the event
// bus and sorts what arrives into two lists under one mutex: the "capture" events and the
// dictation state. The work goes on after a key call returns, so tests wait on the condition
// variable through captures_until before they look at results. Where nothing should happen there
// is no event to wait for, and the tests sleep for a fixed time instead.
class KeyDictation : public ::testing::Test {
 protected:
  void SetUp() override {
    // Sends the cloud engine to the mock service. The variable belongs to the whole process, so
    // TearDown removes it again.
    setenv("HOLLOWPEAK_API_BASE", service.base_url().c_str(), 1);
    service.answer("/v1/voice/transcribe", {200, R"({"text":"hello","language":"en","duration_ms":900})"});
    microphone.devices = {{"mic", "Microphone"}};
    microphone.default_id = "mic";
    // Speech-loud blocks: 48 kHz stereo, a tenth of a second.
    microphone.blocks = std::vector<std::vector<std::int16_t>>(3, std::vector<std::int16_t>(9600, 8000));
    app.platform.audio = &microphone;
    app.platform.keys = &keys;
    // The database must be open before the settings below can be stored in it.
    ASSERT_TRUE(core.db.init(dir.path()));
    Settings settings;
    settings.engine = "cloud";
    // No typist is set up in this fixture; the recognised text is looked for in the history.
    settings.auto_inject = false;
    ASSERT_TRUE(update_settings(core.db, settings));
    listening = core.events.subscribe([this](const std::string& name, const Json& payload) {
      // Events can arrive from another thread while a test reads the lists, so both sides take the
      // mutex.
      std::lock_guard lock(mutex);
      if (name == kDictationStateEvent) states.push_back(payload.value("state", std::string()));
      if (name == "capture") captures.push_back(payload.value("state", std::string()));
      changed.notify_all();
    });
  }
  void TearDown() override { unsetenv("HOLLOWPEAK_API_BASE"); }

  // Waits until the capture events so far end with `last`; all of them.
  std::vector<std::string> captures_until(const std::string& last, std::chrono::milliseconds patience = 10s) {
    std::unique_lock lock(mutex);
    // Looks at the newest event only, and ignores whether time ran out: the caller then compares
    // the list as it stands and the mismatch shows in the failure message. An older event of the
    // same name satisfies it at once if it is still the last.
    changed.wait_for(lock, patience, [&] { return !captures.empty() && captures.back() == last; });
    return captures;
  }
  std::vector<std::string> captures_now() {
    std::lock_guard lock(mutex);
    return captures;
  }
  std::vector<std::string> states_so_far() {
    std::lock_guard lock(mutex);
    return states;
  }
  std::size_t history_rows() { return list_history(**core.db.pool(), std::nullopt)->size(); }

  testing::TempDir dir;
  testing::MockHollowpeak service;
  testing::MemoryKeyStore keys{"test-key"};
  FakeAudioBackend microphone;
  CoreState core;
  AppHandle app{core.db, core.transcribe, core.events, core.blocking, dir.path(), {}};
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> states;
  std::vector<std::string> captures;
  // Declared last and so destroyed first, while the mutex and the lists its callback uses still
  // exist.
  EventBus::Subscription listening;
};

TEST_F(KeyDictation, EachModeActsOnItsOwnKeys) {
  struct Case {
    const char* name;
    const char* mode;
    std::vector<bool> presses;  // true: press, false: release
    std::vector<std::string> captures;
  };
  const Case cases[] = {
      {"hold to talk: a press starts, its release stops", "ptt", {true, false}, {"recording", "transcribing", "complete"}},
      {"toggle: a press starts, the next press stops, releases do nothing",
       "toggle",
       {true, false, true, false},
       {"recording", "transcribing", "complete"}},
      {"another mode: keys do nothing", "hold", {true, false}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mutex);
      // Without this, the "complete" of the case before would end the next wait at once.
      captures.clear();
    }
    for (bool press : c.presses) {
      if (press) {
        dictation::press(app, c.mode);
      } else {
        dictation::release(app, c.mode);
      }
      std::this_thread::sleep_for(50ms);  // a person's pace
    }
    if (c.captures.empty()) std::this_thread::sleep_for(300ms);  // time to do what it should not
    // An expected empty list has no last event to wait for, so it is read directly after the
    // sleep.
    EXPECT_EQ(c.captures.empty() ? captures_now() : captures_until("complete"), c.captures);
    EXPECT_FALSE(app.transcribe.active_capture.occupied());
    EXPECT_EQ(*microphone.live_streams, 0) << "the microphone was left open";
  }
}

TEST_F(KeyDictation, ATapOnASlowMicrophoneStopsAfterItsStartAndClosesIt) {
  // Longer than the two calls below take, so the release arrives while the start is still under
  // way and has to wait its turn.
  microphone.open_delay = 300ms;
  dictation::press(app, "ptt");
  dictation::release(app, "ptt");  // before the microphone has opened
  EXPECT_EQ(captures_until("complete"), (std::vector<std::string>{"recording", "transcribing", "complete"}));
  EXPECT_FALSE(app.transcribe.active_capture.occupied());
  EXPECT_EQ(*microphone.live_streams, 0) << "the microphone was left open";
  // Even a tap is a full dictation: it is recognised and stored once.
  EXPECT_EQ(history_rows(), 1u);
}

TEST_F(KeyDictation, ToggleStopsWhatRunsAndStartsOtherwiseWhateverTheMode) {
  dictation::toggle(app);
  // The start runs after toggle returns; the check below needs it to have happened.
  captures_until("recording");
  EXPECT_TRUE(app.transcribe.active_capture.occupied());
  dictation::toggle(app);
  EXPECT_EQ(captures_until("complete"), (std::vector<std::string>{"recording", "transcribing", "complete"}));
  // The state has no "complete": a dictation that succeeds goes back to "idle".
  EXPECT_EQ(states_so_far(), (std::vector<std::string>{"recording", "transcribing", "idle"}));
}

TEST_F(KeyDictation, CancelWaitsForTheStartQueuedBeforeIt) {
  microphone.open_delay = 300ms;
  dictation::press(app, "ptt");
  dictation::cancel(app);  // returns once done
  // No wait is needed before these checks, because cancel has already waited for the queued start
  // and ended it.
  EXPECT_FALSE(app.transcribe.active_capture.occupied());
  EXPECT_EQ(*microphone.live_streams, 0);
  EXPECT_EQ(captures_until("cancelled"), (std::vector<std::string>{"recording", "cancelled"}));
  // A cancelled dictation leaves no history row.
  EXPECT_EQ(history_rows(), 0u);
}

TEST_F(KeyDictation, AFailedStartIsShownAndItsReleaseIsQuiet) {
  // Makes opening the microphone fail, so the release finds no capture to stop and must not report
  // a second error.
  microphone.open_error = platform::AudioError{platform::AudioFailure::device_gone, "unplugged"};
  dictation::press(app, "ptt");
  dictation::release(app, "ptt");
  captures_until("error");
  std::this_thread::sleep_for(300ms);  // time for the release to do what it should not
  EXPECT_EQ(captures_now(), std::vector<std::string>{"error"});
  EXPECT_EQ(states_so_far(), std::vector<std::string>{"error"});
  EXPECT_EQ(dictation::state(app), "error");
}

TEST_F(KeyDictation, RecordingWinsWhileAnEarlierDictationIsStillRecognised) {
  // The stalled answer is held back until service.release(), which keeps the first dictation in
  // recognition for as long as the test needs.
  service.answer("/v1/voice/transcribe", {200, R"({"text":"slow","language":"en","duration_ms":1})", /*stall=*/true});
  dictation::press(app, "ptt");
  dictation::release(app, "ptt");
  captures_until("transcribing");
  dictation::press(app, "ptt");  // the first is still being recognised
  captures_until("recording");
  EXPECT_EQ(dictation::state(app), "recording");
  service.release();
  captures_until("complete", 5s);  // the first one's text
  // The first text has arrived, but the second capture is still open, so the state does not fall
  // back to "idle".
  EXPECT_EQ(dictation::state(app), "recording");
  dictation::release(app, "ptt");
  captures_until("complete", 5s);
  // Polls for up to 2 s (100 steps of 20 ms), since the wait above is also met by the first
  // dictation's "complete".
  for (int i = 0; i < 100 && dictation::state(app) != "idle"; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(dictation::state(app), "idle");
  // The first dictation's end adds no entry between the second "recording" and "transcribing";
  // "idle" comes once, after both.
  EXPECT_EQ(states_so_far(), (std::vector<std::string>{"recording", "transcribing", "recording", "transcribing", "idle"}));
}

// What the sound server would have been asked to play.
class RecordingCues final : public platform::CuePlayer {
 public:
  void prepare() override {}
  void play(platform::Cue cue) override {
    std::lock_guard lock(mutex_);
    // Whatever is neither start nor stop is written as "error". The trailing space lets the words
    // of several cases simply be joined.
    played_ += cue == platform::Cue::start ? "start " : cue == platform::Cue::stop ? "stop " : "error ";
  }
  std::string played() {
    std::lock_guard lock(mutex_);
    return played_;
  }

 private:
  std::mutex mutex_;
  std::string played_;
};

TEST_F(KeyDictation, CuesMarkTheStartTheEndAndAFailureWhenSoundsAreOn) {
  RecordingCues cues;
  app.platform.cues = &cues;
  struct Case {
    const char* what;
    bool sounds;
    std::function<void()> dictate;
    const char* played;
  };
  const Case cases[] = {
      {"a dictation", true, [&] {
         dictation::press(app, "ptt");
         dictation::release(app, "ptt");
         captures_until("complete");
       }, "start stop "},
      {"a cancelled one", true, [&] {
         dictation::press(app, "ptt");
         // Needs no captures_until, as cancel returns once done and the stop cue has been asked
         // for by then.
         dictation::cancel(app);
       }, "start stop "},
      {"a failed recognition", true, [&] {
         service.answer("/v1/voice/transcribe", {500, R"({"error":"down"})"});
         dictation::press(app, "ptt");
         dictation::release(app, "ptt");
         captures_until("error");
         // Puts the good answer back for the cases that follow, which share this service.
         service.answer("/v1/voice/transcribe", {200, R"({"text":"hello","language":"en","duration_ms":900})"});
       }, "start stop error "},
      {"a microphone that does not open", true, [&] {
         // The expected cue is "error" alone: no start cue sounds for a microphone that did not
         // open.
         microphone.open_error = platform::AudioError{platform::AudioFailure::device_gone, "unplugged"};
         dictation::press(app, "ptt");
         captures_until("error");
         microphone.open_error.reset();
       }, "error "},
      {"sounds off", false, [&] {
         dictation::press(app, "ptt");
         dictation::release(app, "ptt");
         captures_until("complete");
       }, ""},
  };
  // The cues are never cleared between cases, so the expectation grows with them: "start stop "
  // after the first, "start stop start stop " after the second. A late cue would show up in the
  // next case.
  std::string expected;
  for (const auto& c : cases) {
    // Changes the stored settings rather than starting from defaults, which keeps the cloud engine
    // chosen in SetUp.
    Settings settings = *get_settings(core.db);
    settings.play_sounds = c.sounds;
    ASSERT_TRUE(update_settings(core.db, settings));
    {
      std::lock_guard lock(mutex);
      captures.clear();
    }
    c.dictate();
    expected += c.played;
    EXPECT_EQ(cues.played(), expected) << c.what;
  }
}

TEST(DictationStatus, ErrorLastsUntilTheNextCaptureEvent) {
  EventBus events;
  std::vector<std::string> seen;
  // The callback takes no lock: the status is driven directly from this thread, without the
  // dictation queue.
  auto listening = events.subscribe([&](const std::string&, const Json& payload) { seen.push_back(payload["state"]); });
  DictationStatus status;
  status.recording(events);
  status.transcribing(events);
  status.finished(events, /*succeeded=*/false);
  EXPECT_EQ(status.state(), "error");
  // Nothing is being recorded here, yet the event still clears the error and publishes "idle".
  status.cancelled(events);
  EXPECT_EQ(status.state(), "idle");
  status.failed(events);
  status.recording(events);
  // Recognition ending without a capture before it (a replay) counts nothing.
  status.cancelled(events);
  // Publishes nothing, as the state is already "idle": eight calls give the seven entries below.
  status.finished(events, /*succeeded=*/true);
  EXPECT_EQ(seen, (std::vector<std::string>{"recording", "transcribing", "error", "idle", "error", "recording", "idle"}));
}

}  // namespace
}  // namespace murmurly
