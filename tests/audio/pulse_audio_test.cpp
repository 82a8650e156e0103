// Recording from a real sound server: the private PulseAudio of
// scripts/with-test-env.sh, whose default source "Murmurly Test Microphone"
// hears whatever scripts/play-speech.sh plays. Tests that need it skip when
// PULSE_SERVER is not set; the ones about a missing or mute server make their
// own.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "audio/capture_session.h"
#include "audio/devices.h"
#include "audio/input_stream.h"
#include "audio/level_check.h"
#include "audio/resample.h"
#include "audio/trim.h"
#include "fixtures/subprocess.h"
#include "fixtures/temp_dir.h"
#include "platform/linux/pulse/pulse_audio.h"

namespace murmurly::audio {
namespace {

using namespace std::chrono_literals;

constexpr const char* kMicrophone = "Murmurly Test Microphone";
constexpr const char* kMicrophoneId = "murmurly_test_mic";
constexpr const char* kNeedsServer = "needs the private sound server (run under scripts/with-test-env.sh)";
constexpr const char* kSentence = "The quick brown fox jumps over the lazy dog near the riverbank.";

bool have_sound_server() { return std::getenv("PULSE_SERVER") != nullptr; }

::murmurly::testing::ProcessResult pactl(std::vector<std::string> args) {
  args.insert(args.begin(), "/usr/bin/pactl");
  return ::murmurly::testing::run_process(args, {});
}

// Plays the sentence into the test microphone and keeps what was played.
::murmurly::testing::ProcessResult play_speech(const std::filesystem::path& keep) {
  return ::murmurly::testing::run_process(
      {"/bin/bash", MURMURLY_SOURCE_DIR "/scripts/play-speech.sh", "--keep", keep.string(), kSentence}, {});
}

struct Recording {
  std::uint32_t rate = 0;
  std::vector<float> samples;  // mono
};

// A PCM 16-bit WAV file, channels averaged.
Recording read_wav(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  auto u32 = [&](std::size_t at) {
    std::uint32_t v;
    std::memcpy(&v, bytes.data() + at, 4);
    return v;
  };
  auto u16 = [&](std::size_t at) {
    std::uint16_t v;
    std::memcpy(&v, bytes.data() + at, 2);
    return v;
  };
  Recording wav;
  std::uint16_t channels = 1;
  for (std::size_t at = 12; at + 8 <= bytes.size();) {
    const std::string id = bytes.substr(at, 4);
    const std::size_t size = u32(at + 4);
    if (id == "fmt ") {
      channels = u16(at + 10);
      wav.rate = u32(at + 12);
    } else if (id == "data") {
      const std::size_t values = std::min(size, bytes.size() - at - 8) / 2;
      for (std::size_t v = 0; v + channels <= values; v += channels) {
        float sum = 0;
        for (std::size_t c = 0; c < channels; ++c)
          sum += static_cast<std::int16_t>(u16(at + 8 + 2 * (v + c))) / 32768.0f;
        wav.samples.push_back(sum / channels);
      }
    }
    at += 8 + size + (size & 1);
  }
  return wav;
}

float peak_of(const std::vector<float>& samples) {
  float peak = 0;
  for (float x : samples) peak = std::max(peak, std::abs(x));
  return peak;
}

// Seconds from the first to the last sample louder than `threshold`.
double voiced_seconds(const std::vector<float>& samples, std::uint32_t rate, float threshold) {
  auto loud = [threshold](float x) { return std::abs(x) > threshold; };
  auto first = std::find_if(samples.begin(), samples.end(), loud);
  auto last = std::find_if(samples.rbegin(), samples.rend(), loud);
  if (first == samples.end()) return 0;
  return static_cast<double>(std::distance(first, last.base())) / rate;
}

// Channels and rate of the test microphone, as the server itself reports them:
// "<index>\t<name>\t<driver>\ts16le 2ch 44100Hz\t<state>".
std::pair<int, int> microphone_channels_and_rate() {
  auto sources = pactl({"list", "short", "sources"});
  std::istringstream lines(sources.out);
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> fields;
    std::istringstream cells(line);
    for (std::string cell; std::getline(cells, cell, '\t');) fields.push_back(cell);
    if (fields.size() < 4 || fields[1] != kMicrophoneId) continue;
    std::istringstream spec(fields[3]);
    std::string format, channels, rate;
    spec >> format >> channels >> rate;
    return {std::stoi(channels), std::stoi(rate)};
  }
  ADD_FAILURE() << "pactl does not list " << kMicrophoneId << ":\n" << sources.out << sources.err;
  return {0, 0};
}

// The null sink behind the test microphone renders in blocks of up to two
// seconds while no client asks for less, and a new recording hears it only
// from the next block on, so its first second or so would be lost. A
// low-latency listener on the sink's monitor keeps the virtual device ticking
// in small steps, as a real microphone does.
class SinkClock {
 public:
  explicit SinkClock(platform::AudioBackend& backend) {
    const platform::AudioDevice monitor{"murmurly_test_sink.monitor", std::nullopt};
    auto stream = backend.open_input_stream(
        monitor, {44100, 1, platform::SampleFormat::f32},
        std::function<void(std::span<const float>)>([blocks = blocks_](std::span<const float>) { ++*blocks; }),
        nullptr);
    if (!stream || !(*stream)->start()) {
      ADD_FAILURE() << "cannot listen to the test sink's monitor";
      return;
    }
    stream_ = std::move(*stream);
    for (int i = 0; i < 50 && *blocks_ < 3; ++i) std::this_thread::sleep_for(100ms);
    EXPECT_GE(*blocks_, 3) << "the test sink's monitor delivers nothing";
  }

 private:
  std::shared_ptr<std::atomic<int>> blocks_ = std::make_shared<std::atomic<int>>(0);
  std::unique_ptr<platform::InputStream> stream_;
};

class SoundServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (have_sound_server()) clock_ = new SinkClock(*platform::create_pulse_audio_backend());
  }
  static void TearDownTestSuite() {
    delete clock_;
    clock_ = nullptr;
  }
  void SetUp() override {
    if (!have_sound_server()) GTEST_SKIP() << kNeedsServer;
  }

  static inline SinkClock* clock_ = nullptr;
  std::shared_ptr<platform::AudioBackend> backend = platform::create_pulse_audio_backend();
  ::murmurly::testing::TempDir dir;
};

TEST_F(SoundServer, DeviceListShowsTheMicrophoneButNoMonitors) {
  auto devices = list_devices_blocking(*backend);
  ASSERT_TRUE(devices) << devices.error();
  const auto [channels, rate] = microphone_channels_and_rate();
  auto mic = std::find_if(devices->begin(), devices->end(), [](const auto& d) { return d.name == kMicrophone; });
  ASSERT_NE(mic, devices->end()) << json::dump(to_json(*devices));
  EXPECT_TRUE(mic->is_default);
  EXPECT_EQ(mic->channels, channels);
  EXPECT_EQ(mic->sample_rate, static_cast<std::uint32_t>(rate));
  // The sinks' monitors ("Monitor of Murmurly Test Voice", ...) hear the
  // speakers, not the user.
  for (const auto& d : *devices) EXPECT_EQ(d.name.find("Monitor of"), std::string::npos) << d.name;
  EXPECT_EQ(devices->size(), 1u) << json::dump(to_json(*devices));
}

TEST_F(SoundServer, CapturesSpeechAt16kHz) {
  auto session = CaptureSession::start(*backend, std::nullopt);
  ASSERT_TRUE(session) << session.error();
  const auto started = std::chrono::steady_clock::now();
  auto played = play_speech(dir / "speech.wav");
  ASSERT_EQ(played.exit_code, 0) << played.err;
  std::this_thread::sleep_for(200ms);  // the server's own latency
  const auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  auto samples = std::move(*session).finish();

  const double recorded = samples.size() / 16000.0;
  EXPECT_NEAR(recorded, elapsed, 0.3 + 0.02 * elapsed);
  ASSERT_GT(peak_of(samples), 0.05f);

  // The speech keeps its length: the same stretch of voice in what was played
  // and in what was recorded, which a wrong rate conversion would stretch or
  // squeeze by the ratio of the rates.
  auto source = read_wav(dir / "speech.wav");
  ASSERT_GT(source.samples.size(), 0u);
  const double spoken = voiced_seconds(source.samples, source.rate, 0.02f);
  ASSERT_GT(spoken, 1.5);
  EXPECT_NEAR(voiced_seconds(samples, kEngineSampleRate, 0.02f), spoken, 0.06);
  EXPECT_GE(recorded, source.samples.size() / static_cast<double>(source.rate) - 0.1);
}

// A short sine tone played into the test microphone; returns when the server
// has played it.
::murmurly::testing::ProcessResult play_tone(const std::filesystem::path& file, int hertz, int milliseconds) {
  auto made = ::murmurly::testing::run_process({"/usr/bin/sox", "-n", "-r", "48000", "-c", "1", "-b", "16",
                                                 file.string(), "synth", std::to_string(milliseconds / 1000.0),
                                                 "sine", std::to_string(hertz), "vol", "0.5"},
                                                {});
  if (made.exit_code != 0) return made;
  return ::murmurly::testing::run_process({"/usr/bin/paplay", "--device=murmurly_test_sink", file.string()}, {});
}

// Milliseconds of 16 kHz audio in which a tone of `hertz` is heard: 10 ms
// blocks whose Goertzel amplitude at that frequency is above 0.25.
int tone_milliseconds(const std::vector<float>& samples, int hertz) {
  constexpr std::size_t kBlock = 160;
  const double coefficient = 2 * std::cos(2 * M_PI * hertz / 16000.0);
  int blocks = 0;
  for (std::size_t at = 0; at + kBlock <= samples.size(); at += kBlock) {
    double previous = 0, before = 0;
    for (std::size_t i = at; i < at + kBlock; ++i) {
      const double current = samples[i] + coefficient * previous - before;
      before = previous;
      previous = current;
    }
    const double power = previous * previous + before * before - coefficient * previous * before;
    if (2 * std::sqrt(std::max(power, 0.0)) / kBlock > 0.25) ++blocks;
  }
  return blocks * 10;
}

// What is said right after the press and right before the release is in the
// recording that recognition gets (after trimming).
TEST_F(SoundServer, TonesAtThePressAndJustBeforeTheReleaseReachRecognition) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto session = CaptureSession::start(*backend, std::nullopt);
    ASSERT_TRUE(session) << session.error();
    auto first = play_tone(dir / "first.wav", 1000, 150);
    ASSERT_EQ(first.exit_code, 0) << first.err;
    std::this_thread::sleep_for(400ms);
    auto last = play_tone(dir / "last.wav", 2500, 40);
    ASSERT_EQ(last.exit_code, 0) << last.err;
    auto samples = trim_silence(std::move(*session).finish());

    EXPECT_GE(tone_milliseconds(samples, 1000), 140);
    EXPECT_LE(tone_milliseconds(samples, 1000), 160);
    EXPECT_GE(tone_milliseconds(samples, 2500), 30);
  }
}

// At the stop the session waits for the sound server's next block, since the
// device has been recording since its last one: those are the last
// milliseconds before the release.
TEST_F(SoundServer, StopTakesInTheServersNextBlock) {
  auto session = CaptureSession::start(*backend, std::nullopt);
  ASSERT_TRUE(session) << session.error();
  std::this_thread::sleep_for(300ms);
  for (int stop = 0; stop < 5; ++stop) {
    const auto release = std::chrono::steady_clock::now();
    session->drain();
    auto last = session->last_block_at();
    ASSERT_TRUE(last);
    EXPECT_GT(*last, release) << stop;
    std::this_thread::sleep_for(std::chrono::milliseconds(7 * stop));
  }
}

TEST_F(SoundServer, LevelTestHearsSpeechAndSilence) {
  auto silent = level_check(*backend, std::nullopt);
  ASSERT_TRUE(silent) << silent.error();
  EXPECT_EQ(*silent, 0.0f);

  auto playing = std::async(std::launch::async, [&] { return play_speech(dir / "speech.wav"); });
  float loudest = 0;
  int checks = 0;
  while (playing.wait_for(0s) != std::future_status::ready) {
    auto peak = level_check(*backend, std::string(kMicrophone));
    ASSERT_TRUE(peak) << peak.error();
    EXPECT_GE(*peak, 0.0f);
    EXPECT_LE(*peak, 1.0f);
    loudest = std::max(loudest, *peak);
    ++checks;
  }
  ASSERT_EQ(playing.get().exit_code, 0);
  EXPECT_GE(checks, 2);
  EXPECT_GT(loudest, 0.05f);
}

TEST_F(SoundServer, UnknownDeviceNameRecordsFromTheDefault) {
  for (const char* name : {"Unplugged USB Microphone", "", "murmurly test microphone", kMicrophoneId}) {
    auto device = select_input(*backend, std::string(name));
    ASSERT_TRUE(device) << name << ": " << device.error();
    EXPECT_EQ(device->name, kMicrophone) << name;
    auto session = CaptureSession::start(*backend, std::string(name));
    ASSERT_TRUE(session) << name << ": " << session.error();
    std::this_thread::sleep_for(100ms);
    auto samples = std::move(*session).finish();
    EXPECT_GT(samples.size(), 0u) << name;
  }
}

// A second microphone that the test plugs in and pulls out.
class ExtraMicrophone {
 public:
  ExtraMicrophone() {
    auto loaded = pactl({"load-module", "module-remap-source", "source_name=murmurly_test_extra",
                         "master=murmurly_test_sink.monitor",
                         "source_properties='device.description=\"Extra Microphone\"'"});
    EXPECT_EQ(loaded.exit_code, 0) << loaded.err;
    module_ = loaded.out.substr(0, loaded.out.find('\n'));
  }
  ~ExtraMicrophone() { unplug(); }
  void unplug() {
    if (module_.empty()) return;
    auto unloaded = pactl({"unload-module", module_});
    EXPECT_EQ(unloaded.exit_code, 0) << unloaded.err;
    module_.clear();
  }

 private:
  std::string module_;
};

TEST_F(SoundServer, NamedDeviceIsUsedUntilItIsUnplugged) {
  ExtraMicrophone extra;
  auto devices = list_devices_blocking(*backend);
  ASSERT_TRUE(devices) << devices.error();
  ASSERT_EQ(devices->size(), 2u) << json::dump(to_json(*devices));
  EXPECT_EQ((*devices)[1].name, "Extra Microphone");
  EXPECT_FALSE((*devices)[1].is_default);

  auto chosen = select_input(*backend, std::string("Extra Microphone"));
  ASSERT_TRUE(chosen) << chosen.error();
  EXPECT_EQ(chosen->id, "murmurly_test_extra");

  ::testing::internal::CaptureStderr();
  auto session = CaptureSession::start(*backend, std::string("Extra Microphone"));
  ASSERT_TRUE(session) << session.error();
  std::this_thread::sleep_for(300ms);
  extra.unplug();
  std::this_thread::sleep_for(300ms);
  auto samples = std::move(*session).finish();
  const std::string log = ::testing::internal::GetCapturedStderr();
  // What came before the unplugging is kept; the failure is only logged.
  EXPECT_GT(samples.size(), 16000u / 10);
  EXPECT_LT(samples.size(), 16000u);
  EXPECT_EQ(log.rfind("[murmurly] audio error: ", 0), 0u) << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;

  // Chosen before, gone now.
  auto format = usable_input_format(*backend, *chosen);
  ASSERT_FALSE(format);
  EXPECT_EQ(format.error(), "The requested device is no longer available. For example, it has been unplugged.");
  auto stream = backend->open_input_stream(*chosen, {48000, 1, platform::SampleFormat::f32},
                                           std::function<void(std::span<const float>)>([](auto) {}), nullptr);
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error().kind, platform::AudioFailure::device_gone) << stream.error().description;

  // The setting still names it: the default records instead.
  auto fallback = CaptureSession::start(*backend, std::string("Extra Microphone"));
  ASSERT_TRUE(fallback) << fallback.error();
}

// Points the sound server address elsewhere for one test.
class ServerAddress {
 public:
  explicit ServerAddress(const std::string& address) {
    if (const char* old = std::getenv("PULSE_SERVER")) saved_ = old;
    setenv("PULSE_SERVER", address.c_str(), 1);
  }
  ~ServerAddress() {
    if (saved_)
      setenv("PULSE_SERVER", saved_->c_str(), 1);
    else
      unsetenv("PULSE_SERVER");
  }

 private:
  std::optional<std::string> saved_;
};

void expect_every_operation_fails_with(platform::AudioBackend& backend, const std::string& prefix) {
  auto devices = list_devices_blocking(backend);
  ASSERT_FALSE(devices);
  EXPECT_EQ(devices.error().rfind(prefix, 0), 0u) << devices.error();
  for (const auto& name : {std::optional<std::string>(), std::optional<std::string>(kMicrophone)}) {
    auto session = CaptureSession::start(backend, name);
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().rfind(prefix, 0), 0u) << session.error();
    auto level = level_check(backend, name);
    ASSERT_FALSE(level);
    EXPECT_EQ(level.error().rfind(prefix, 0), 0u) << level.error();
  }
}

TEST(NoSoundServer, EveryOperationSaysSo) {
  ::murmurly::testing::TempDir dir;
  ServerAddress address("unix:" + (dir / "no-server-here").string());
  auto backend = platform::create_pulse_audio_backend();
  expect_every_operation_fails_with(
      *backend, "A backend-specific error has occurred: cannot connect to the sound server: Connection refused");
}

TEST(NoSoundServer, AServerThatNeverAnswersTimesOut) {
  ::murmurly::testing::TempDir dir;
  const auto path = (dir / "mute").string();
  int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(listener, 16), 0);  // connections queue up; nobody ever answers

  ServerAddress server("unix:" + path);
  auto backend = platform::create_pulse_audio_backend();
  auto devices = list_devices_blocking(*backend);
  ::close(listener);
  ASSERT_FALSE(devices);
  EXPECT_EQ(devices.error(), "A backend-specific error has occurred: the sound server did not answer within 5 s");
}

}  // namespace
}  // namespace murmurly::audio
