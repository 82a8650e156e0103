// The dictation cues on a real sound server: the private PulseAudio of
// scripts/with-test-env.sh, with this process's sounds sent into the sink its
// test microphone hears, as a loudspeaker next to a microphone would be. A
// second recording on that microphone is the witness of what was played.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>

#include "app/startup.h"
#include "audio/capture_session.h"
#include "fixtures/temp_dir.h"
#include "pipeline/cues.h"
#include "pipeline/transcribe.h"
#include "platform/linux/pulse/pulse_audio.h"
#include "platform/linux/pulse/pulse_cues.h"
#include "store/settings.h"

namespace murmurly {
namespace {

using namespace std::chrono_literals;

constexpr const char* kMicrophone = "Murmurly Test Microphone";

float peak_of(const std::vector<float>& samples) {
  float peak = 0;
  for (float x : samples) peak = std::max(peak, std::abs(x));
  return peak;
}

// Where the first sample louder than `level` is, in milliseconds at 16 kHz.
double first_loud_ms(const std::vector<float>& samples, float level) {
  auto at = std::find_if(samples.begin(), samples.end(), [level](float x) { return std::abs(x) > level; });
  return static_cast<double>(std::distance(samples.begin(), at)) / 16.0;
}

class CueSounds : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Before the first connection to the server, which reads it, and before
    // any thread of the tests' own exists.
    if (std::getenv("PULSE_SERVER")) ::setenv("PULSE_SINK", "murmurly_test_sink", 1);
  }

  void SetUp() override {
    if (!std::getenv("PULSE_SERVER"))
      GTEST_SKIP() << "needs the private sound server (run under scripts/with-test-env.sh)";
    app.platform.audio = backend.get();
    app.platform.cues = cues.get();
    ASSERT_TRUE(core.db.init(dir.path()));
  }

  void sounds(bool on) {
    Settings settings;
    settings.play_sounds = on;
    ASSERT_TRUE(settings::save(**core.db.pool(), settings));
    cues::prepare(app);
    std::this_thread::sleep_for(300ms);  // the sounds reach the server's cache
  }

  // A dictation of `length`, with the witness listening from before its start
  // to after its end: what the engine would get, and what the microphone heard.
  std::pair<std::vector<float>, std::vector<float>> dictate(std::chrono::milliseconds length,
                                                           const std::function<void()>& meanwhile = {}) {
    auto witness = audio::CaptureSession::start(*backend, std::string(kMicrophone));
    EXPECT_TRUE(witness) << witness.error();
    if (!witness) return {};
    std::this_thread::sleep_for(200ms);
    auto started = transcribe::start_capture(app);
    EXPECT_TRUE(started) << started.error();
    if (meanwhile) meanwhile();
    std::this_thread::sleep_for(length);
    auto recording = transcribe::end_capture(app);
    EXPECT_TRUE(recording) << recording.error();
    std::this_thread::sleep_for(400ms);  // the stop cue
    return {recording ? recording->samples : std::vector<float>{}, std::move(*witness).finish()};
  }

  testing::TempDir dir;
  std::shared_ptr<platform::AudioBackend> backend = platform::create_pulse_audio_backend();
  std::shared_ptr<platform::CuePlayer> cues = platform::create_pulse_cue_player();
  CoreState core;
  AppHandle app{core.db, core.transcribe, core.events, core.blocking, dir.path(), {}};
};

TEST_F(CueSounds, TheStartCueReachesTheMicrophoneButNotTheRecording) {
  sounds(true);
  auto [recording, witness] = dictate(800ms);
  EXPECT_GT(peak_of(witness), 0.1f) << "the cues were not heard";
  ASSERT_FALSE(recording.empty());
  EXPECT_TRUE(transcribe::is_silent(recording)) << "the recording holds a cue: peak " << peak_of(recording)
                                                << " at " << first_loud_ms(recording, transcribe::kSilenceThreshold)
                                                << " ms";
}

TEST_F(CueSounds, OnlyTheCuesPartOfTheRecordingIsSilenced) {
  sounds(true);
  // A sound the user makes a little after the start cue: kept.
  auto [recording, witness] = dictate(900ms, [&] {
    std::this_thread::sleep_for(400ms);
    cues->play(platform::Cue::error);
  });
  EXPECT_GT(peak_of(recording), 0.1f);
  // Nothing of the start cue before it.
  EXPECT_GT(first_loud_ms(recording, 0.01f), 300.0);
}

TEST_F(CueSounds, NothingIsPlayedWithSoundsOff) {
  sounds(false);
  auto [recording, witness] = dictate(500ms);
  EXPECT_TRUE(transcribe::is_silent(witness)) << "peak " << peak_of(witness);
  EXPECT_TRUE(transcribe::is_silent(recording));
}

}  // namespace
}  // namespace murmurly
