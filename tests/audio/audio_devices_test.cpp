// Device choice, start-up failures, the device list, the level test and the
// audio commands, on a backend whose devices and failures the test sets up.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>

#include "runtime/command_handler.h"
#include "app/startup.h"
#include "audio/audio_commands.h"
#include "audio/audio_errors.h"
#include "audio/capture_session.h"
#include "audio/devices.h"
#include "audio/input_stream.h"
#include "audio/level_check.h"
#include "fake_audio_backend.h"
#include "fixtures/temp_dir.h"

namespace murmurly::audio {
namespace {

using testing::AudioError;
using testing::AudioFailure;
using testing::FakeAudioBackend;
using testing::FakeDevice;
using testing::InputFormat;
using testing::SampleFormat;

// Used for failures of the device list and of the default device; its text has to reappear after
// the backend error's fixed prefix.
const AudioError kServerDown{AudioFailure::backend, "Connection refused"};

// Two devices share a name and one has none, so the tests can tell choice by name from choice by
// id. The default is devices[0], which is why the tests below change that entry when they pass no
// name.
FakeAudioBackend three_microphones() {
  FakeAudioBackend backend;
  backend.devices = {
      {"builtin", "Built-in Microphone"},
      {"usb-1", "USB Mic"},
      {"nameless", std::nullopt},
      {"usb-2", "USB Mic"},
  };
  backend.default_id = "builtin";
  return backend;
}

// A name has to match exactly. Anything else, even a difference in case or a trailing space,
// quietly falls back to the default instead of failing.
TEST(SelectInput, NamedDeviceElseTheDefault) {
  struct Case {
    const char* label;
    std::optional<std::string> name;
    const char* chosen;
  };
  const Case cases[] = {
      {"no name", std::nullopt, "builtin"},
      {"exact name", "USB Mic", "usb-1"},  // the first of two named alike
      {"name in another case", "usb mic", "builtin"},
      {"name with a trailing space", "USB Mic ", "builtin"},
      {"unplugged device", "Headset", "builtin"},
      {"empty name", "", "builtin"},
  };
  for (const auto& c : cases) {
    auto backend = three_microphones();
    auto device = select_input(backend, c.name);
    ASSERT_TRUE(device) << c.label << ": " << device.error();
    EXPECT_EQ(device->id, c.chosen) << c.label;
  }
}

TEST(SelectInput, Failures) {
  auto backend = three_microphones();
  backend.enumerate_error = kServerDown;
  // A list that can't be read is an error, not a name that wasn't found, so there is no fallback
  // to the default here.
  auto named = select_input(backend, std::string("USB Mic"));
  ASSERT_FALSE(named);
  EXPECT_EQ(named.error(), "A backend-specific error has occurred: Connection refused");
  // Without a name the list is never needed.
  backend.enumerations = 0;
  EXPECT_TRUE(select_input(backend, std::nullopt));
  EXPECT_EQ(backend.enumerations, 0);

  backend = three_microphones();
  backend.default_id.reset();
  // No name and an unmatched name both end at the default, so they fail alike when there is none.
  for (const auto& name : {std::optional<std::string>(), std::optional<std::string>("Headset")}) {
    auto device = select_input(backend, name);
    ASSERT_FALSE(device);
    EXPECT_EQ(device.error(), "no default input device");
  }
  // A name that matches needs no default.
  EXPECT_TRUE(select_input(backend, std::string("USB Mic")));
}

// Each case breaks one stage of starting: reading the default, reading the format, opening the
// stream or starting it. CaptureSession::start and level_check must both report the same text and
// leave no stream open.
TEST(CaptureSessionStart, FailuresLeaveNothingRunning) {
  struct Case {
    const char* label;
    std::function<void(FakeAudioBackend&)> setup;
    const char* error;
  };
  // These three helpers build a setup function for a failure at one stage. Their detail text, such
  // as "gone away", is expected only in the messages of the backend kind; the other kinds have
  // fixed texts.
  auto format_error = [](AudioFailure kind) {
    return [kind](FakeAudioBackend& b) { b.devices[0].format = std::unexpected(AudioError{kind, "gone away"}); };
  };
  auto open_error = [](AudioFailure kind) {
    return [kind](FakeAudioBackend& b) { b.open_error = AudioError{kind, "no such thing"}; };
  };
  auto start_error = [](AudioFailure kind) {
    return [kind](FakeAudioBackend& b) { b.start_error = AudioError{kind, "suspended"}; };
  };
  // The same failure can read differently by stage: device_gone has one text for format and open,
  // and another for start.
  const Case cases[] = {
      {"format: device gone", format_error(AudioFailure::device_gone),
       "The requested device is no longer available. For example, it has been unplugged."},
      {"format: stream type", format_error(AudioFailure::format_unsupported),
       "The requested stream type is not supported by the device."},
      {"format: backend", format_error(AudioFailure::backend), "A backend-specific error has occurred: gone away"},
      {"unsupported sample format",
       [](FakeAudioBackend& b) { b.devices[0].format = InputFormat{48000, 2, SampleFormat::other}; },
       "unsupported sample format"},
      {"zero channels", [](FakeAudioBackend& b) { b.devices[0].format = InputFormat{48000, 0, SampleFormat::i16}; },
       "The requested stream configuration is not supported by the device."},
      {"zero rate", [](FakeAudioBackend& b) { b.devices[0].format = InputFormat{0, 1, SampleFormat::f32}; },
       "The requested stream configuration is not supported by the device."},
      {"open: device gone", open_error(AudioFailure::device_gone),
       "The requested device is no longer available. For example, it has been unplugged."},
      {"open: configuration", open_error(AudioFailure::config_unsupported),
       "The requested stream configuration is not supported by the device."},
      {"open: invalid argument", open_error(AudioFailure::invalid_argument),
       "The requested device does not support this capability (invalid argument)"},
      {"open: stream ids", open_error(AudioFailure::stream_id_overflow),
       "Adding a new stream ID would cause an overflow"},
      {"open: backend", open_error(AudioFailure::backend), "A backend-specific error has occurred: no such thing"},
      {"start: device gone", start_error(AudioFailure::device_gone),
       "the device associated with the stream is no longer available"},
      {"start: backend", start_error(AudioFailure::backend), "A backend-specific error has occurred: suspended"},
      {"default unreadable", [](FakeAudioBackend& b) { b.default_error = kServerDown; },
       "A backend-specific error has occurred: Connection refused"},
  };
  for (const auto& c : cases) {
    // A fresh backend for each case, so one case's failure can't leak into the next.
    auto backend = three_microphones();
    c.setup(backend);
    auto session = CaptureSession::start(backend, std::nullopt);
    ASSERT_FALSE(session) << c.label;
    EXPECT_EQ(session.error(), c.error) << c.label;
    // Matters most for the start cases, where the stream was already opened and has to be closed
    // again.
    EXPECT_EQ(*backend.live_streams, 0) << c.label;

    // A zero duration keeps the cases from waiting for a recording.
    auto level = level_check(backend, std::nullopt, std::chrono::milliseconds(0));
    ASSERT_FALSE(level) << c.label;
    EXPECT_EQ(level.error(), c.error) << c.label;
    EXPECT_EQ(*backend.live_streams, 0) << c.label;
  }
}

// Follows a ramp of known values from the device to the finished samples, so a lost, repeated or
// reordered block would show up as a wrong value.
TEST(CaptureSession, FinishDownmixesResamplesAndStopsTheDevice) {
  auto backend = three_microphones();
  // Stereo at 48 kHz; frame v holds (3v, -v), whose mono value is v.
  std::vector<std::vector<std::int16_t>> blocks;
  // Three blocks of 480 frames, 10 ms each. The ramp runs on across blocks: block 2 starts at v =
  // 960 and ends at 1439, whose left value 4317 still fits 16 bits.
  for (int b = 0; b < 3; ++b) {
    std::vector<std::int16_t> block;
    for (int j = 0; j < 480; ++j) {
      auto v = static_cast<std::int16_t>(b * 480 + j);
      block.push_back(static_cast<std::int16_t>(v + 2 * v));
      block.push_back(static_cast<std::int16_t>(-v));
    }
    blocks.push_back(block);
  }
  backend.blocks = blocks;
  auto session = CaptureSession::start(backend, std::string("USB Mic"));
  ASSERT_TRUE(session) << session.error();
  // Of the two devices called "USB Mic", only the first is opened.
  EXPECT_EQ(backend.opened, std::vector<std::string>{"usb-1"});
  EXPECT_EQ(session->sample_rate(), 48000u);
  EXPECT_EQ(*backend.live_streams, 1);

  auto samples = std::move(*session).finish();
  EXPECT_EQ(*backend.live_streams, 0);
  ASSERT_EQ(samples.size(), 480u);  // 1440 frames at 48 kHz
  // Going from 48 kHz to 16 kHz leaves one sample for three frames, so sample k is frame 3k: k =
  // 100 gives 300/32768. Whole numbers this small divided by a power of two are exact in a float,
  // which allows comparing with ==.
  for (std::size_t k = 0; k < samples.size(); ++k)
    ASSERT_EQ(samples[k], static_cast<float>(3 * k) * (1.0f / 32768.0f)) << k;
  // std::move is only a cast, so the session object is still there; a second finish has nothing
  // left to give.
  EXPECT_TRUE(std::move(*session).finish().empty());
}

TEST(CaptureSession, SilencesWhatIsRecordedForTheGivenSpanFromNowOn) {
  auto backend = three_microphones();
  backend.devices[0].format = InputFormat{16000, 1, SampleFormat::f32};
  // 100 ms before the span begins, 250 ms after: the span's 150 ms go silent,
  // what came before and what comes after is kept.
  backend.blocks = std::vector<std::vector<float>>{std::vector<float>(1600, 0.5f)};
  // At 16 kHz 150 ms are 2400 samples: all 1000 of the first block and 1400 of the second. The
  // span therefore crosses a block boundary and ends in the middle of a block, leaving 1600
  // samples to be kept.
  backend.later_blocks = std::vector<std::vector<float>>{std::vector<float>(1000, 0.5f), std::vector<float>(3000, 0.5f)};
  auto session = CaptureSession::start(backend, std::nullopt);
  ASSERT_TRUE(session) << session.error();
  // Has to come after start, which delivers the first 1600 samples, and before deliver_later: the
  // span counts from what has been recorded so far.
  session->silence_next(std::chrono::milliseconds(150));
  backend.deliver_later();

  auto samples = std::move(*session).finish();
  ASSERT_EQ(samples.size(), 5600u);
  // Takes samples by reference, so it also counts in the second recording assigned further down.
  const auto count = [&](std::size_t from, std::size_t to, float value) {
    return std::count(samples.begin() + static_cast<std::ptrdiff_t>(from),
                      samples.begin() + static_cast<std::ptrdiff_t>(to), value);
  };
  EXPECT_EQ(count(0, 1600, 0.5f), 1600);
  EXPECT_EQ(count(1600, 4000, 0.0f), 2400);
  EXPECT_EQ(count(4000, 5600, 0.5f), 1600);

  // A recording that ends inside the span: silent to its end, and no further.
  backend.later_blocks = std::vector<std::vector<float>>{std::vector<float>(800, 0.5f)};
  auto short_one = CaptureSession::start(backend, std::nullopt);
  ASSERT_TRUE(short_one) << short_one.error();
  short_one->silence_next(std::chrono::milliseconds(150));
  backend.deliver_later();
  samples = std::move(*short_one).finish();
  // 1600 samples before the span plus the 800 that arrived in it. The 1600 the span still had to
  // run are not added as padding.
  ASSERT_EQ(samples.size(), 2400u);
  EXPECT_EQ(count(0, 1600, 0.5f), 1600);
  EXPECT_EQ(count(1600, 2400, 0.0f), 800);
}

TEST(CaptureSession, DroppingStopsTheDevice) {
  auto backend = three_microphones();
  {
    auto session = CaptureSession::start(backend, std::nullopt);
    ASSERT_TRUE(session) << session.error();
    // Moving the session hands its stream over: the count stays at 1 while both objects exist, and
    // falls to 0 only when the scope ends.
    auto shared = std::make_shared<CaptureSession>(std::move(*session));
    EXPECT_EQ(*backend.live_streams, 1);
  }
  EXPECT_EQ(*backend.live_streams, 0);
}

// The peak is the largest absolute value of any single channel, not of a mono mix. Mixed, the
// frame 100, -16384 would read about 0.25 instead of 0.5 and hide a loud channel.
TEST(LevelCheck, PeakOverAllChannelsOfEveryFormat) {
  struct Case {
    const char* label;
    SampleFormat format;
    testing::FakeBlocks blocks;
    float peak;
  };
  // Signed samples are divided by 32768, so -16384 gives 0.5. Unsigned ones have their silence at
  // 32768, so 0 lies a full scale below it and gives 1.0. Floats are not clamped, so -1.25 gives
  // 1.25.
  const Case cases[] = {
      {"silence", SampleFormat::i16, std::vector<std::vector<std::int16_t>>{{0, 0, 0, 0}}, 0.0f},
      {"nothing delivered", SampleFormat::f32, std::vector<std::vector<float>>{}, 0.0f},
      {"signed, right channel", SampleFormat::i16, std::vector<std::vector<std::int16_t>>{{100, -16384}, {200, 300}},
       0.5f},
      {"unsigned zero is full scale", SampleFormat::u16, std::vector<std::vector<std::uint16_t>>{{32768, 0}}, 1.0f},
      {"float above one", SampleFormat::f32, std::vector<std::vector<float>>{{0.2f, -1.25f}, {0.9f}}, 1.25f},
  };
  for (const auto& c : cases) {
    auto backend = three_microphones();
    backend.devices[0].format = InputFormat{16000, 2, c.format};
    backend.blocks = c.blocks;
    auto peak = level_check(backend, std::nullopt, std::chrono::milliseconds(0));
    ASSERT_TRUE(peak) << c.label << ": " << peak.error();
    EXPECT_EQ(*peak, c.peak) << c.label;
    EXPECT_EQ(*backend.live_streams, 0) << c.label;
  }
}

TEST(DeviceList, EveryDeviceWithWhatCanBeRead) {
  auto backend = three_microphones();
  // The default is the second of the two devices named alike, so the flags below show that the
  // comparison is by name.
  backend.default_id = "usb-2";
  backend.devices[0].format = InputFormat{44100, 1, SampleFormat::f32};
  // This device has neither a name nor a readable format. It is still listed, as "Unknown" with 1
  // channel and a rate of 0.
  backend.devices[2].format = std::unexpected(AudioError{AudioFailure::device_gone, "gone"});
  auto list = list_devices_blocking(backend);
  ASSERT_TRUE(list) << list.error();
  const std::vector<InputDevice> expected = {
      {"Built-in Microphone", false, 1, 44100},
      {"USB Mic", true, 2, 48000},  // named like the default: flagged too
      {"Unknown", false, 1, 0},
      {"USB Mic", true, 2, 48000},
  };
  EXPECT_EQ(*list, expected);
  // Compared as text, so the key names and their order are fixed too.
  EXPECT_EQ(json::dump(to_json(expected[1])), R"({"name":"USB Mic","isDefault":true,"channels":2,"sampleRate":48000})");
}

TEST(DeviceList, EmptyOrUnreadable) {
  FakeAudioBackend none;
  auto empty = list_devices_blocking(none);
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->empty());
  // No devices also means no default, which the level test reports as an error although the empty
  // list above is a success.
  EXPECT_EQ(level_check(none, std::nullopt).error(), "no default input device");

  auto backend = three_microphones();
  backend.default_error = kServerDown;  // no default: nothing flagged, nothing fails
  auto list = list_devices_blocking(backend);
  ASSERT_TRUE(list) << list.error();
  for (const auto& d : *list) EXPECT_FALSE(d.is_default) << d.name;

  // Unlike an unreadable default, an unreadable list fails the whole call.
  backend.enumerate_error = kServerDown;
  EXPECT_EQ(list_devices_blocking(backend).error(), "A backend-specific error has occurred: Connection refused");
}

// Runs the audio commands through a real CommandHandler. The order of the members matters: app is
// built from core and dir, and handler from app, core and table, so each must be declared after
// what it uses.
struct CommandHarness {
  ::murmurly::testing::TempDir dir;
  CoreState core;
  AppHandle app;
  std::vector<CommandSpec> table = audio_commands();
  CommandHandler handler{app, core.workers, table};

  explicit CommandHarness(platform::AudioBackend* backend)
      : app{core.db, core.transcribe, core.events, core.blocking, dir.path(), {}} {
    // A plain pointer that the harness doesn't own: tests declare the backend before the harness,
    // so it is destroyed after it.
    app.platform.audio = backend;
  }

  // Turns the handler's callback into a plain return value by blocking until the answer arrives.
  // The callback refers to the local promise, which the wait keeps in place until the value is
  // set.
  Result<Json> call(std::string_view name, Json args) {
    std::promise<Result<Json>> answer;
    auto future = answer.get_future();
    // When dispatch returns false, return at once; waiting on the future would rely on an answer
    // from a command that was not taken.
    if (!handler.dispatch(name, std::move(args), [&](Result<Json> r) { answer.set_value(std::move(r)); }))
      return fail("declined");
    return future.get();
  }
};

TEST(AudioCommands, AnswerWithJson) {
  auto backend = three_microphones();
  backend.devices.resize(2);
  // One stereo frame with the left channel at half scale: 16384/32768 is the 0.5 expected below.
  backend.blocks = std::vector<std::vector<std::int16_t>>{{16384, 0}};
  CommandHarness h(&backend);

  auto devices = h.call("list_input_devices", Json::object());
  ASSERT_TRUE(devices) << devices.error();
  EXPECT_EQ(json::dump(*devices),
            R"([{"name":"Built-in Microphone","isDefault":true,"channels":2,"sampleRate":48000},)"
            R"({"name":"USB Mic","isDefault":false,"channels":2,"sampleRate":48000}])");

  // A missing device and a null one both mean the default.
  for (const char* args : {R"({})", R"({"device":null})", R"({"device":"USB Mic"})"}) {
    auto peak = h.call("test_microphone", *json::parse(args));
    ASSERT_TRUE(peak) << args << ": " << peak.error();
    EXPECT_EQ(*peak, Json(0.5)) << args;
  }
  // Exactly one opening for each level test, in order, so listing the devices opened none. The
  // extra parentheses keep the macro from splitting the braces at their commas.
  EXPECT_EQ(backend.opened, (std::vector<std::string>{"builtin", "builtin", "usb-1"}));

  // A wrong type is refused with an error that names the argument and the command; it doesn't fall
  // back to the default.
  auto wrong = h.call("test_microphone", *json::parse(R"({"device":7})"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "invalid args `device` for command `test_microphone`: invalid type: integer `7`, expected a string");
}

// The commands are still taken without a backend and answer with kNoAudioBackend, which differs
// from the harness's own "declined".
TEST(AudioCommands, WithoutABackendFailClearly) {
  CommandHarness h(nullptr);
  for (const char* name : {"list_input_devices", "test_microphone"}) {
    auto result = h.call(name, Json::object());
    ASSERT_FALSE(result) << name;
    EXPECT_EQ(result.error(), kNoAudioBackend) << name;
  }
}

}  // namespace
}  // namespace murmurly::audio
