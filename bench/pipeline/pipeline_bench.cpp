// What the user waits for after letting go of the shortcut, and what happens
// at the press: 5 s of speech, the tiny.en-shaped test model (random weights,
// about 75 MB, it "says" a sentence), the real sound server and typist.
//
// On the running application (murmurly-ctl run: the core both front ends
// share), speech played into the test microphone between start_capture and
// stop_capture; the time is from writing stop_capture to reading its result:
//   Dictation/first:1  the first dictation after the program started (the
//                      model load begins at the capture start)
//   Dictation/first:0  a later one; fast:1 with fast short dictations on;
//                      typed:1 with the text typed into the focused window
//                      before the result (stop -> last character typed)
//   WhisperCli         whisper.cpp's own tool (its defaults: flash attention
//                      on) on the same audio, model and thread count: its
//                      total minus its load
//   LongDictation/seconds:N/pieces:P  5, 20 and 60 s of speech (espeak-ng
//                      sentences with 0.7 s breaks, let go 0.2 s after
//                      the last word) recognised by pieces
//                      while speaking (P=1) or whole at the release (P=0,
//                      the speech detector turned off for that process):
//                      release -> text; counters: pieces (texts shown,
//                      the tail's included), backlog (texts shown after
//                      the release besides the last: the local engine
//                      joins what waits at the release into as few calls
//                      as 20 s allow, so this counts its calls left, not
//                      pieces), cpu_speaking_ms (the application's CPU
//                      time while the speech played, cpu_share of that
//                      time), first_words_ms (the first pause that ends a
//                      piece -> its words in the "live-text" event)
//   WhisperCliLong     whisper-cli on the whole 60 s
// In this process, the same stop path stage by stage:
//   StopStages/first:N  drain, finish (stop the stream, resample), trim, wait
//                      for the model, recognition, dictionary, typing, history
//   PressToFirstSample  start_capture called -> the device's first block
//   StopStages/desktop:N  the stop path typed on each desktop of the test
//                      session side by side, to the last character in the
//                      text field of an application with the focus: 0 is
//                      X11 (Xvfb, XTEST), 1 Wayland (headless sway, the
//                      virtual keyboard); delivery_ms is from the typist's
//                      return until then
//   TypeMixedText/N    200 characters of mixed scripts and emoji typed on
//                      each desktop (vs_x11: Wayland's time as X11's share)
// Stages alone, for figures below a stopwatch's noise (no sound server):
//   Resample, Trim, Recognition, RunTranscription, Dictionary, Typing, History
// When the run ends, the ratios between these figures that the goals name
// are printed after the table.
//
// Everything that needs the sound server or types runs only inside the
// private desktop of scripts/with-test-env.sh (it would play into and type
// into the user's own desktop otherwise). For several samples of each:
//   scripts/with-test-env.sh build/bench/bin/pipeline_bench --benchmark_repetitions=5
//       --benchmark_enable_random_interleaving=true   (one command line)
// (interleaved, so that a change in the machine's load meets every figure).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/startup.h"
#include "audio/capture_session.h"
#include "audio/resample.h"
#include "audio/trim.h"
#include "audio/wav.h"
#include "engines/local_engine.h"
#include "engines/model_keeper.h"
#include "engines/recognition_threads.h"
#include "faults/ctl_session.h"
#include "fixtures/desktop_input.h"
#include "fixtures/wayland_desktop.h"
#include "output/dictionary.h"
#include "output/injection.h"
#include "pipeline/transcribe.h"
#include "platform/linux/pulse/pulse_audio.h"
#include "platform/linux/wayland/wayland_injector.h"
#include "platform/linux/wayland_session_injector.h"
#include "platform/linux/x11/x11_injector.h"
#include "store/dictionary_store.h"
#include "store/history.h"
#include "store/settings.h"
#include "support/whisper_cli.h"
#include "test_model/test_model.h"

namespace murmurly {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::uint32_t kCaptureRate = 48000;  // a sound server's usual rate
constexpr int kSeconds = 5;
constexpr const char* kModel = "ggml-tiny.en";
constexpr const char* kSpeech =
    "Testing one two three. The quick brown fox jumps over the lazy dog by the river, and then it runs home.";
// What the model returns for any recording: about what 5 s of speech hold.
constexpr const char* kModelPhrase =
    " Testing one two three. The quick brown fox jumps over the lazy dog by the river.";
constexpr const char* kTestSink = "murmurly_test_sink";

// The figures the goals compare.
const std::string kFirst = "dictation first=1 fast=0 typed=0";
const std::string kLater = "dictation first=0 fast=0 typed=0";
const std::string kFast = "dictation first=0 fast=1 typed=0";
const std::string kTyped = "dictation first=0 fast=0 typed=1";
const std::string kCliWork = "whisper-cli work";
const std::string kStagesFirst = "stages first=1";
const std::string kStagesLater = "stages first=0";
const std::string kStagesWayland = "stages first=0 wayland";

std::string stages_figure(bool first, int desktop) {
  return first ? kStagesFirst : desktop == 1 ? kStagesWayland : kStagesLater;
}
const std::string kPressToFirstSample = "press to first sample";
const std::string kFirstWords = "first words after the first cut pause";
const std::string kCliLong = "whisper-cli work 60s";

// A personal dictionary of a realistic size; a few rules match the text.
std::vector<DictEntry> dictionary_rules() {
  std::vector<DictEntry> rules = {
      {"", "quick brown fox", "Quick Brown Fox", false, true, ""},
      {"", "river", "River Thames", true, true, ""},
      {"", "one two three", "1, 2, 3", false, true, ""},
  };
  for (int i = 0; i < 22; ++i)
    rules.push_back({"", fmt::format("term{}", i), fmt::format("Term {}", i), false, true, ""});
  return rules;
}

// The samples of a 16-bit PCM WAV file as written by espeak-ng to standard
// output (whose size fields may say "until the end"); empty when unreadable.
std::vector<float> wav_samples(const std::string& wav, std::uint32_t& rate) {
  std::vector<float> samples;
  if (wav.size() < 12 || wav.compare(0, 4, "RIFF") != 0 || wav.compare(8, 4, "WAVE") != 0) return samples;
  auto u32 = [&](std::size_t at) {
    std::uint32_t v;
    std::memcpy(&v, wav.data() + at, 4);
    return v;
  };
  for (std::size_t at = 12; at + 8 <= wav.size();) {
    const std::string id = wav.substr(at, 4);
    const std::size_t size = std::min<std::size_t>(u32(at + 4), wav.size() - at - 8);
    if (id == "fmt " && size >= 16) rate = u32(at + 12);
    if (id == "data") {
      for (std::size_t i = at + 8; i + 1 < at + 8 + size; i += 2) {
        std::int16_t s;
        std::memcpy(&s, wav.data() + i, 2);
        samples.push_back(s / 32768.0f);
      }
      return samples;
    }
    at += 8 + size + (size & 1);
  }
  return {};
}

std::vector<float> spoken_by_espeak(std::uint32_t& rate) {
  const std::string command = fmt::format("espeak-ng -v en-us -s 190 --stdout '{}' 2>/dev/null", kSpeech);
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return {};
  std::string wav;
  char buffer[65536];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) wav.append(buffer, n);
  if (::pclose(pipe) != 0) return {};
  return wav_samples(wav, rate);
}

// A vowel-like buzz with a wandering pitch, in syllables: a stand-in for
// speech when no synthesiser is installed.
std::vector<float> synthetic_voice() {
  std::vector<float> samples(kCaptureRate * kSeconds);
  double phase = 0;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const double t = static_cast<double>(i) / kCaptureRate;
    phase += 2 * M_PI * (140 + 25 * std::sin(2 * M_PI * 0.7 * t)) / kCaptureRate;
    const double syllable = std::max(0.0, std::sin(2 * M_PI * 4 * t));
    samples[i] = static_cast<float>(0.3 * syllable * (std::sin(phase) + 0.5 * std::sin(3 * phase)));
  }
  return samples;
}

// Exactly 5 s at the capture rate, as a sound server would have delivered
// them (linear interpolation; cut or padded with silence).
std::vector<float> at_capture_rate(const std::vector<float>& speech, std::uint32_t rate) {
  std::vector<float> samples(kCaptureRate * kSeconds, 0.0f);
  const double step = static_cast<double>(rate) / kCaptureRate;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const double at = i * step;
    const auto left = static_cast<std::size_t>(at);
    if (left + 1 >= speech.size()) break;
    samples[i] = static_cast<float>(speech[left] + (at - left) * (speech[left + 1] - speech[left]));
  }
  return samples;
}

bool in_test_desktop() {
  const char* test_env = std::getenv("MURMURLY_TEST_ENV");
  return test_env && std::string_view(test_env) == "1";
}

// Why nothing can be recorded here, or empty when it can.
std::string why_recording_is_unavailable() {
  if (!in_test_desktop() || !std::getenv("PULSE_SERVER"))
    return "needs the test microphone: run under scripts/with-test-env.sh";
  return {};
}

// 200 characters: Latin with accents, CJK, symbols and emoji, and spaces.
std::string mixed_text() {
  const char32_t pieces[] = U"Grüße aus Zürich — 日本語のテキスト ✓ 🙂 naïve façade, 1+1=2! ";
  std::u32string text;
  while (text.size() < 200) text.push_back(pieces[text.size() % (std::size(pieces) - 1)]);
  std::string utf8;
  for (char32_t c : text) {
    if (c < 0x80) {
      utf8 += static_cast<char>(c);
    } else if (c < 0x800) {
      utf8 += static_cast<char>(0xC0 | (c >> 6));
      utf8 += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      utf8 += static_cast<char>(0xE0 | (c >> 12));
      utf8 += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      utf8 += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      utf8 += static_cast<char>(0xF0 | (c >> 18));
      utf8 += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      utf8 += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      utf8 += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return utf8;
}

enum Session : int { kX11 = 0, kWayland = 1 };

// One desktop to type on: the typist the application uses there, and an
// application with the focus whose text field is watched.
class Desk {
 public:
  static std::unique_ptr<Desk> open(Session session, const fs::path& dir) {
    auto desk = std::make_unique<Desk>();
    desk->name_ = session == kX11 ? "X11 (Xvfb, XTEST)" : "Wayland (sway, virtual keyboard)";
    if (!in_test_desktop()) {
      desk->unavailable_ = "typing not measured: it would type into your focused window; run under "
                           "scripts/with-test-env.sh";
      return desk;
    }
    testing::WindowPlace place;
    if (session == kX11) {
      const char* display = std::getenv("DISPLAY");
      if (!display || !*display) {
        desk->unavailable_ = "typing not measured: no X display";
        return desk;
      }
      desk->typist_ = std::make_unique<platform::X11TextInjector>();
      place = testing::x11_window_place();
    } else {
      if (!testing::have_wayland_desktop()) {
        desk->unavailable_ = "typing not measured: no Wayland desktop";
        return desk;
      }
      // As in a Wayland session; no Xwayland window is ever focused here.
      desk->typist_ = std::make_unique<platform::WaylandSessionInjector>(
          nullptr, std::make_shared<platform::VirtualKeyboardInjector>());
      place = testing::wayland_window_place();
    }
    auto target = testing::TypingWindow::open(dir / fmt::format("typed-{}.txt", static_cast<int>(session)), place);
    if (!target) {
      desk->unavailable_ = "typing not measured: " + target.error();
      return desk;
    }
    desk->target_ = std::move(*target);
    return desk;
  }

  const std::string& name() const { return name_; }
  bool can_type() const { return unavailable_.empty(); }
  const std::string& unavailable() const { return unavailable_; }
  platform::TextInjector* typist() const { return typist_.get(); }

  Status type(const std::string& text) { return injection::inject(typist_.get(), text); }
  // Waits until the target shows everything typed so far, `text` last.
  Status delivered(const std::string& text) {
    typed_ += text;
    if (target_->shows(typed_, std::chrono::seconds(20), std::chrono::microseconds(500))) return {};
    return fail(fmt::format("the typed text never arrived whole on {}", name_));
  }

 private:
  std::string name_;
  std::string unavailable_;
  std::unique_ptr<platform::TextInjector> typist_;
  std::unique_ptr<testing::TypingWindow> target_;
  std::string typed_;
};

double elapsed_ms(Clock::time_point since) {
  return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

// Every figure of the run by name. When the run ends, the ratios between
// them are printed after the table (on standard error, which keeps a JSON
// report on standard output intact), whatever order the benchmarks ran in.
class RunFigures {
 public:
  static RunFigures& get() {
    static RunFigures figures;
    return figures;
  }
  ~RunFigures() { print_goals(); }

  void add(const std::string& name, double milliseconds) { values_[name].push_back(milliseconds); }

 private:
  RunFigures() = default;

  std::optional<double> median(const std::string& name) const {
    auto found = values_.find(name);
    if (found == values_.end() || found->second.empty()) return std::nullopt;
    auto values = found->second;
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
  }

  void print_goals() const {
    if (values_.empty()) return;
    std::string lines = "goals (medians of this run):\n";
    auto figure = [&](const char* what, const std::string& name, const char* goal) {
      if (auto value = median(name)) lines += fmt::format("  {:<42} {:9.1f} ms  {}\n", what, *value, goal);
    };
    auto ratio = [&](const char* what, const std::string& over, const std::string& under, const char* goal) {
      auto a = median(over), b = median(under);
      if (a && b && *b > 0) lines += fmt::format("  {:<42} {:9.3f}     {}\n", what, *a / *b, goal);
    };
    figure("later dictation, stop -> result", kLater, "");
    figure("whisper-cli, total - load", kCliWork, "");
    ratio("later dictation / whisper-cli", kLater, kCliWork, "goal <= 1.03");
    figure("later dictation typed, stop -> last typed", kTyped, "");
    ratio("first dictation after a start / later", kFirst, kLater, "goal <= 1.05");
    ratio("fast mode on / off", kFast, kLater, "goal <= 0.4");
    ratio("stop path in process, first / later", kStagesFirst, kStagesLater, "");
    ratio("stop path in process, Wayland / X11", kStagesWayland, kStagesLater, "");
    figure("press -> first captured sample", kPressToFirstSample, "goal <= 50 ms");
    figure("60 s dictation by pieces, release -> text", "long 60s pieces", "");
    figure("60 s dictation whole, release -> text", "long 60s whole", "");
    figure("whisper-cli on the 60 s, total - load", kCliLong, "");
    ratio("by pieces, 60 s / 5 s", "long 60s pieces", "long 5s pieces", "goal <= 1.2");
    ratio("60 s, by pieces / whole", "long 60s pieces", "long 60s whole", "goal <= 0.35");
    ratio("5 s by pieces / whisper-cli on 5 s", "long 5s pieces", kCliWork, "");
    figure("first words after the first cut pause", kFirstWords, "goal <= 1500 ms");
    std::fputs(lines.c_str(), stderr);
  }

  std::map<std::string, std::vector<double>> values_;
};

Settings bench_settings(bool typed, bool fast) {
  Settings settings;
  settings.engine = "local";
  settings.local_model = kModel;
  settings.auto_inject = typed;
  settings.fast_short_dictations = fast;
  settings.play_sounds = false;  // measured without the cues (nor a player for them)
  return settings;
}

// The model, the speech, a database with settings and dictionary, made once
// for the whole run; the model is loaded into this process's engine cache.
class Workbench {
 public:
  static Workbench* get() {
    static std::unique_ptr<Workbench> instance = create();
    return instance.get();
  }
  ~Workbench() {
    LocalEngine::unload();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  AppHandle& app() { return app_; }
  sql::Pool& pool() { return **core_.db.pool(); }
  const std::vector<float>& captured() const { return captured_; }
  const std::vector<float>& samples() const { return samples_; }
  const std::string& recognised() const { return recognised_; }
  const std::string& final_text() const { return final_text_; }
  const std::string& error() const { return error_; }
  const std::string& source() const { return source_; }
  Desk& desk(int session) { return *desks_[session]; }
  // The application's own typist types on X11, the first desk.
  bool can_type() const { return desks_[kX11]->can_type(); }
  const std::string& typing_unavailable() const { return desks_[kX11]->unavailable(); }
  platform::AudioBackend& audio() { return *audio_; }
  fs::path model_file() const { return dir_ / "models" / (std::string(kModel) + ".bin"); }
  // The speech at 16 kHz: what is played into the microphone and what
  // whisper-cli reads.
  fs::path speech_file() const { return dir_ / "speech.wav"; }
  // The configuration home of the murmurly-ctl processes.
  fs::path ctl_home() const { return dir_ / "ctl-home"; }

  // Plays the speech into the test microphone; returns once it has been played.
  Status speak() const {
    const std::string command = fmt::format("paplay --device={} '{}' 2>&1", kTestSink, speech_file().string());
    if (std::system(command.c_str()) != 0) return fail("paplay could not play into the test microphone");
    return {};
  }

 private:
  static std::unique_ptr<Workbench> create() {
    // The virtual keyboard connects to WAYLAND_DISPLAY; set before any
    // thread of the engine can read the environment.
    if (testing::have_wayland_desktop()) {
      setenv("WAYLAND_DISPLAY", testing::wayland_session_environment()["WAYLAND_DISPLAY"].c_str(), 1);
    }
    std::string pattern = (fs::temp_directory_path() / "murmurly-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return nullptr;
    auto bench = std::unique_ptr<Workbench>(new Workbench(pattern));
    if (bench->error_.empty()) bench->error_ = bench->prepare();
    return bench;
  }

  explicit Workbench(fs::path dir)
      : dir_(std::move(dir)),
        audio_(platform::create_pulse_audio_backend()),
        app_{core_.db, core_.transcribe, core_.events, core_.blocking, dir_, {}} {
    desks_[kX11] = Desk::open(kX11, dir_);
    desks_[kWayland] = Desk::open(kWayland, dir_);
    app_.platform.audio = audio_.get();
    if (can_type()) app_.platform.injector = desks_[kX11]->typist();
  }

  // The error text, or empty.
  std::string prepare() {
    fs::create_directories(dir_ / "models");
    tools::TestModelSpec model;
    model.shape = tools::tiny_en_shape();
    model.phrase = kModelPhrase;
    if (auto written = tools::write_test_model(model_file(), model); !written) return written.error();
    fs::create_directories(ctl_home() / "dev.murmurly.app" / "models");
    fs::create_symlink(model_file(), ctl_home() / "dev.murmurly.app" / "models" / model_file().filename());

    std::uint32_t rate = 0;
    auto speech = spoken_by_espeak(rate);
    source_ = "espeak-ng";
    if (speech.empty() || rate == 0) {
      speech = synthetic_voice();
      rate = kCaptureRate;
      source_ = "synthetic voice";
    }
    captured_ = at_capture_rate(speech, rate);
    samples_ = audio::resample_to_16k(captured_, kCaptureRate);
    auto wav = audio::samples_to_wav_bytes(samples_);
    if (!wav) return wav.error();
    std::ofstream(speech_file(), std::ios::binary)
        .write(reinterpret_cast<const char*>(wav->data()), static_cast<std::streamsize>(wav->size()));

    if (auto opened = core_.db.init(dir_); !opened) return opened.error();
    if (auto saved = update_settings(core_.db, bench_settings(can_type(), false)); !saved) return saved.error();
    for (auto rule : dictionary_rules())
      if (auto stored = upsert_entry(pool(), std::move(rule)); !stored) return stored.error();

    // Loads the model into the cache: the stage benchmarks start warm.
    auto text = LocalEngine::transcribe(app_, samples_, kModel, "en");
    if (!text) return text.error();
    recognised_ = std::move(*text);
    auto rules = enabled_entries(pool());
    if (!rules) return rules.error();
    final_text_ = dictionary::apply(recognised_, *rules);
    // Each typist connects to its display once per process, as the
    // application's does: not a cost of every dictation.
    for (auto& desk : desks_) {
      if (!desk->can_type()) continue;
      if (auto typed = desk->type(final_text_); !typed) return typed.error();
      if (auto arrived = desk->delivered(final_text_); !arrived) return arrived.error();
    }
    return {};
  }

  fs::path dir_;
  CoreState core_;
  std::shared_ptr<platform::AudioBackend> audio_;
  std::unique_ptr<Desk> desks_[2];
  AppHandle app_;
  std::vector<float> captured_;
  std::vector<float> samples_;
  std::string recognised_;
  std::string final_text_;
  std::string source_;
  std::string error_;
};

Workbench* ready(benchmark::State& state) {
  auto* bench = Workbench::get();
  if (!bench) {
    state.SkipWithError("cannot create a temporary directory");
    return nullptr;
  }
  if (!bench->error().empty()) {
    state.SkipWithError(bench->error().c_str());
    return nullptr;
  }
  return bench;
}

Workbench* ready_to_record(benchmark::State& state) {
  if (auto why = why_recording_is_unavailable(); !why.empty()) {
    state.SkipWithError(why.c_str());
    return nullptr;
  }
  return ready(state);
}

// ---- the running application -------------------------------------------

// murmurly-ctl run, in the benchmark's own configuration home.
class Application {
 public:
  explicit Application(const Workbench& bench)
      : ctl_(MURMURLY_CTL_PATH, {bench.ctl_home(), {}, std::nullopt, std::nullopt}) {}
  ~Application() {
    ctl_.close_input();
    ctl_.wait();
  }

  Result<Json> call(const std::string& line, std::chrono::milliseconds patience = 120s) {
    ctl_.send(line);
    const std::string command = line.substr(0, line.find(' '));
    auto answer = ctl_.answer(command, patience);
    if (!answer) return fail(fmt::format("no answer to {}: {}", command, ctl_.error_output()));
    if (answer->contains("error")) return fail(fmt::format("{}: {}", command, (*answer)["error"].dump()));
    return (*answer)["result"];
  }

  Status configure(bool typed, bool fast) {
    TRY(call("update_settings " + json::dump(Json{{"settings", to_json(bench_settings(typed, fast))}})));
    return {};
  }

  // One dictation of the speech; the milliseconds from the stop to the result.
  // A typed text is awaited in the X11 desk's text field, after the clock.
  Result<double> dictate(Workbench& bench, bool typed) {
    TRY(call("start_capture"));
    TRY(bench.speak());
    const auto stop = Clock::now();
    auto text = TRY(call("stop_capture"));
    const double waited = elapsed_ms(stop);
    if (!text.is_string() || text.get<std::string>().empty()) return fail("no text: " + text.dump());
    if (typed) TRY(bench.desk(kX11).delivered(text.get<std::string>()));
    return waited;
  }

 private:
  testing::CtlSession ctl_;
};

// One application for every later dictation, which has dictated once.
Result<Application*> warm_application(Workbench& bench) {
  static std::unique_ptr<Application> warm;
  if (!warm) {
    auto started = std::make_unique<Application>(bench);
    TRY(started->configure(false, false));
    TRY(started->dictate(bench, false));
    warm = std::move(started);
  }
  return warm.get();
}

void BM_Dictation(benchmark::State& state) {
  auto* bench = ready_to_record(state);
  if (!bench) return;
  const bool first = state.range(0) != 0, fast = state.range(1) != 0, typed = state.range(2) != 0;
  if (typed && !bench->can_type()) return state.SkipWithError(bench->typing_unavailable().c_str());
  const std::string name = fmt::format("dictation first={:d} fast={:d} typed={:d}", first, fast, typed);
  for (auto _ : state) {
    std::unique_ptr<Application> fresh;
    Application* application = nullptr;
    if (first) {
      fresh = std::make_unique<Application>(*bench);
      application = fresh.get();
    } else {
      auto warm = warm_application(*bench);
      if (!warm) return state.SkipWithError(warm.error().c_str());
      application = *warm;
    }
    if (auto configured = application->configure(typed, fast); !configured)
      return state.SkipWithError(configured.error().c_str());
    auto waited = application->dictate(*bench, typed);
    if (!waited) return state.SkipWithError(waited.error().c_str());
    state.SetIterationTime(*waited / 1000);
    RunFigures::get().add(name, *waited);
  }
  state.SetLabel(bench->source());
}

void BM_WhisperCli(benchmark::State& state) {
  auto* bench = ready(state);
  if (!bench) return;
  const int threads = engine_local::recognition_threads();
  double load_ms = 0;
  for (auto _ : state) {
    auto times = bench::run_whisper_cli(bench->model_file(), bench->speech_file(), threads);
    if (!times) return state.SkipWithError(times.error().c_str());
    state.SetIterationTime(times->work_ms() / 1000);
    load_ms += times->load_ms;
    RunFigures::get().add(kCliWork, times->work_ms());
  }
  state.counters["load_ms"] = benchmark::Counter(load_ms, benchmark::Counter::kAvgIterations);
  state.SetLabel(fmt::format("total minus load, {} threads", threads));
}

// ---- the stop path in this process, stage by stage ----------------------

struct Stages {
  double drain = 0, finish = 0, trim = 0, load_wait = 0, recognition = 0, dictionary = 0, typing = 0, delivery = 0,
         history = 0;
};

struct StageName {
  const char* counter;
  double Stages::*milliseconds;
};
constexpr StageName kStageNames[] = {
    {"drain_ms", &Stages::drain},           {"finish_ms", &Stages::finish},
    {"trim_ms", &Stages::trim},             {"load_wait_ms", &Stages::load_wait},
    {"recognition_ms", &Stages::recognition}, {"dictionary_ms", &Stages::dictionary},
    {"typing_ms", &Stages::typing},         {"delivery_ms", &Stages::delivery},
    {"history_ms", &Stages::history},
};

double total_ms(const Stages& stages) {
  double total = 0;
  for (const auto& stage : kStageNames) total += stages.*stage.milliseconds;
  return total;
}

Status record_history(Workbench& bench, const std::string& text, bool injected) {
  HistoryEntry draft;
  draft.text = text;
  draft.engine = "local";
  draft.model = kModel;
  draft.duration_ms = kSeconds * 1000;
  draft.injected = injected;
  auto entry = TRY(new_history_entry(std::move(draft)));
  return insert_history(bench.pool(), entry);
}

// One dictation as stop_capture runs it, each stage on its own stopwatch,
// typed on `desk` to the last character in its text field.
Result<Stages> timed_dictation(Workbench& bench, Desk& desk) {
  auto session = TRY(audio::CaptureSession::start(bench.audio(), std::nullopt));
  engine_local::prepare_for_dictation(bench.app(), bench_settings(bench.can_type(), false));
  TRY(bench.speak());

  Stages took;
  auto at = Clock::now();
  session.drain();
  took.drain = elapsed_ms(at);
  at = Clock::now();
  auto samples = std::move(session).finish();
  took.finish = elapsed_ms(at);
  at = Clock::now();
  samples = audio::trim_silence(std::move(samples));
  took.trim = elapsed_ms(at);
  at = Clock::now();
  TRY(LocalEngine::ready_model(bench.app(), kModel));
  took.load_wait = elapsed_ms(at);
  at = Clock::now();
  auto text = TRY(LocalEngine::transcribe(bench.app(), samples, kModel, "en"));
  took.recognition = elapsed_ms(at);
  at = Clock::now();
  auto rules = enabled_entries(bench.pool());
  text = dictionary::apply(text, rules ? *rules : std::vector<DictEntry>{});
  took.dictionary = elapsed_ms(at);
  at = Clock::now();
  if (desk.can_type()) TRY(desk.type(text));
  took.typing = elapsed_ms(at);
  at = Clock::now();
  if (desk.can_type()) TRY(desk.delivered(text));
  took.delivery = elapsed_ms(at);
  at = Clock::now();
  TRY(record_history(bench, text, desk.can_type()));
  took.history = elapsed_ms(at);
  return took;
}

void BM_StopStages(benchmark::State& state) {
  auto* bench = ready_to_record(state);
  if (!bench) return;
  const bool first = state.range(0) != 0;
  Desk& desk = bench->desk(static_cast<int>(state.range(1)));
  Stages sum;
  for (auto _ : state) {
    if (first) LocalEngine::unload();  // as in a program that has just started
    auto took = timed_dictation(*bench, desk);
    if (!took) return state.SkipWithError(took.error().c_str());
    state.SetIterationTime(total_ms(*took) / 1000);
    for (const auto& stage : kStageNames) sum.*stage.milliseconds += (*took).*stage.milliseconds;
    RunFigures::get().add(stages_figure(first, static_cast<int>(state.range(1))), total_ms(*took));
  }
  for (const auto& stage : kStageNames)
    state.counters[stage.counter] = benchmark::Counter(sum.*stage.milliseconds, benchmark::Counter::kAvgIterations);
  state.SetLabel(fmt::format("{}; {}", desk.name(), desk.can_type() ? "typed" : desk.unavailable()));
}

void BM_PressToFirstSample(benchmark::State& state) {
  auto* bench = ready_to_record(state);
  if (!bench) return;
  double returned = 0;
  for (auto _ : state) {
    const auto press = Clock::now();
    if (auto started = transcribe::start_capture(bench->app()); !started)
      return state.SkipWithError(started.error().c_str());
    returned += elapsed_ms(press);
    auto session = bench->app().transcribe.active_capture.copy();
    std::optional<Clock::time_point> first;
    while (session && *session && !(first = (*session)->first_block_at()) && elapsed_ms(press) < 5000)
      std::this_thread::sleep_for(100us);
    transcribe::cancel_capture(bench->app());
    if (!first) return state.SkipWithError("the microphone delivered nothing within 5 s");
    const double waited = std::chrono::duration<double, std::milli>(*first - press).count();
    state.SetIterationTime(waited / 1000);
    RunFigures::get().add(kPressToFirstSample, waited);
  }
  state.counters["start_capture_ms"] = benchmark::Counter(returned, benchmark::Counter::kAvgIterations);
}

// ---- single stages -------------------------------------------------------

bool type(benchmark::State& state, Desk& desk, const std::string& text) {
  auto typed = desk.type(text);
  if (!typed) state.SkipWithError(typed.error().c_str());
  return typed.has_value();
}

bool delivered(benchmark::State& state, Desk& desk, const std::string& text) {
  auto arrived = desk.delivered(text);
  if (!arrived) state.SkipWithError(arrived.error().c_str());
  return arrived.has_value();
}

bool recognise(benchmark::State& state, Workbench& bench, const std::vector<float>& samples, std::string& text) {
  auto result = LocalEngine::transcribe(bench.app(), samples, kModel, "en");
  if (!result) {
    state.SkipWithError(result.error().c_str());
    return false;
  }
  text = std::move(*result);
  return true;
}

void BM_Resample(benchmark::State& state) {
  auto* bench = ready(state);
  if (!bench) return;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<float> captured = bench->captured();
    state.ResumeTiming();
    auto samples = audio::resample_to_16k(std::move(captured), kCaptureRate);
    benchmark::DoNotOptimize(samples.data());
  }
}

void BM_Trim(benchmark::State& state) {
  auto* bench = ready(state);
  if (!bench) return;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<float> samples = bench->samples();
    state.ResumeTiming();
    samples = audio::trim_silence(std::move(samples));
    benchmark::DoNotOptimize(samples.data());
  }
}

void BM_Recognition(benchmark::State& state) {
  auto* bench = ready(state);
  if (!bench) return;
  std::string text;
  for (auto _ : state)
    if (!recognise(state, *bench, bench->samples(), text)) break;
  state.SetLabel(text);
}

void BM_RunTranscription(benchmark::State& state) {
  auto* bench = ready(state);
  if (!bench) return;
  for (auto _ : state) {
    auto text = transcribe::run_transcription(bench->app(), bench->samples(), kSeconds * 1000);
    if (!text) return state.SkipWithError(text.error().c_str());
    if (*text != bench->final_text())
      return state.SkipWithError(fmt::format("unexpected text \"{}\"", *text).c_str());
    state.PauseTiming();
    const bool arrived = !bench->can_type() || delivered(state, bench->desk(kX11), *text);
    state.ResumeTiming();
    if (!arrived) break;
  }
  state.SetLabel(bench->can_type() ? "typed" : bench->typing_unavailable());
}

void BM_Dictionary(benchmark::State& state) {
  auto* bench = ready(state);
  if (!bench) return;
  for (auto _ : state) {
    auto rules = enabled_entries(bench->pool());
    auto text = dictionary::apply(bench->recognised(), rules ? *rules : std::vector<DictEntry>{});
    benchmark::DoNotOptimize(text.data());
  }
}

void BM_Typing(benchmark::State& state) {
  auto* bench = ready(state);
  if (!bench) return;
  if (!bench->can_type()) {
    state.SkipWithError(bench->typing_unavailable().c_str());
    return;
  }
  Desk& desk = bench->desk(kX11);
  for (auto _ : state) {
    if (!type(state, desk, bench->final_text())) break;
    state.PauseTiming();
    const bool arrived = delivered(state, desk, bench->final_text());
    state.ResumeTiming();
    if (!arrived) break;
  }
}

// Mean seconds per run of TypeMixedText on X11, for Wayland's share of it.
double x11_mixed_text_seconds = 0;

void BM_TypeMixedText(benchmark::State& state) {
  auto* bench = ready(state);
  if (!bench) return;
  const int session = static_cast<int>(state.range(0));
  Desk& desk = bench->desk(session);
  if (!desk.can_type()) {
    state.SkipWithError(desk.unavailable().c_str());
    return;
  }
  const std::string text = mixed_text();
  double seconds = 0, typing = 0;
  for (auto _ : state) {
    const auto at = Clock::now();
    if (!type(state, desk, text)) break;
    typing += elapsed_ms(at);
    if (!delivered(state, desk, text)) break;
    seconds += elapsed_ms(at) / 1000;
  }
  const double mean = state.iterations() ? seconds / static_cast<double>(state.iterations()) : 0;
  state.counters["chars_per_s"] = mean > 0 ? 200 / mean : 0;
  state.counters["typing_ms"] = benchmark::Counter(typing, benchmark::Counter::kAvgIterations);
  if (session == kX11) x11_mixed_text_seconds = mean;
  if (session == kWayland && x11_mixed_text_seconds > 0) state.counters["vs_x11"] = mean / x11_mixed_text_seconds;
  state.SetLabel(desk.name());
}

void BM_History(benchmark::State& state) {
  auto* bench = ready(state);
  if (!bench) return;
  for (auto _ : state)
    if (auto stored = record_history(*bench, bench->final_text(), true); !stored)
      return state.SkipWithError(stored.error().c_str());
}


// ---- long dictations: recognition while speaking ------------------------

// espeak-ng sentences with 0.7 s breaks between them, for 5, 20 and 60 s of
// speech; the running application recognises them by pieces (cut at the
// breaks while the user speaks) or whole at the release (the speech
// detector's file turned off for its process).
const char* const kSentences[] = {
    "The quarterly numbers look better than we expected in the spring.",
    "Thanks a lot.",
    "Please send the updated report to the whole team before Friday.",
    "That works for me.",
    "We should plan the next release before the holidays begin.",
    "Remember to thank everyone who stayed late to finish the migration.",
    "See you soon.",
    "The meeting with the design group moved to Thursday afternoon.",
    "Our customers asked for a faster way to export their data.",
    "Let us review the open questions at the start of next week.",
};
constexpr double kBreakSeconds = 0.7;
// The key is let go just after the last word, as people do: no pause cuts the
// last sentence off before the release, so every length leaves a tail to
// recognise after it, as the shortest does.
constexpr double kReleaseAfterSeconds = 0.2;
constexpr std::uint32_t kSpeechRate = 16000;

struct LongSpeech {
  fs::path wav;
  double seconds = 0;             // the whole recording
  double speech_seconds = 0;      // the sentences alone
  double first_cut_pause_s = -1;  // where the first pause that ends a piece begins
};

std::vector<float> sentence_at_16k(const std::string& sentence) {
  const std::string command = fmt::format(
      "espeak-ng -v en-us -s 160 --stdout '{}' 2>/dev/null | sox -q -t wav - -r 16000 -c 1 -t f32 -e floating-point -",
      sentence);
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return {};
  std::vector<float> samples;
  float block[4096];
  while (std::size_t n = std::fread(block, sizeof(float), std::size(block), pipe))
    samples.insert(samples.end(), block, block + n);
  if (::pclose(pipe) != 0) return {};
  return samples;
}

Result<LongSpeech> long_speech(const fs::path& dir, int seconds) {
  LongSpeech speech;
  speech.wav = dir / fmt::format("speech-{}s.wav", seconds);
  std::vector<float> samples(kSpeechRate * 3 / 10, 0.0f);
  double spoken = 0, since_cut = 0;
  for (std::size_t i = 0; spoken < seconds; ++i) {
    auto sentence = sentence_at_16k(kSentences[i % std::size(kSentences)]);
    if (sentence.empty()) return fail("espeak-ng and sox make the long dictations");
    auto loud = [](float x) { return std::fabs(x) > 0.01f; };
    const auto voiced_end = sentence.size() - static_cast<std::size_t>(
                                                  std::find_if(sentence.rbegin(), sentence.rend(), loud) - sentence.rbegin());
    const double duration = double(sentence.size()) / kSpeechRate;
    if (spoken > 0 && spoken + duration / 2 > seconds) break;  // as near the length as whole sentences come
    since_cut += duration;
    if (since_cut >= 3.0 && speech.first_cut_pause_s < 0)
      speech.first_cut_pause_s = double(samples.size() + voiced_end) / kSpeechRate;
    samples.insert(samples.end(), sentence.begin(), sentence.end());
    spoken += duration;
    samples.insert(samples.end(), static_cast<std::size_t>(kBreakSeconds * kSpeechRate), 0.0f);
  }
  samples.resize(samples.size() - static_cast<std::size_t>((kBreakSeconds - kReleaseAfterSeconds) * kSpeechRate));
  speech.seconds = double(samples.size()) / kSpeechRate;
  speech.speech_seconds = spoken;
  auto wav = TRY(audio::samples_to_wav_bytes(samples));
  std::ofstream(speech.wav, std::ios::binary)
      .write(reinterpret_cast<const char*>(wav.data()), static_cast<std::streamsize>(wav.size()));
  return speech;
}

const LongSpeech* long_speech_for(Workbench& bench, int seconds, std::string& error) {
  static std::map<int, Result<LongSpeech>> made;
  auto found = made.find(seconds);
  if (found == made.end()) found = made.emplace(seconds, long_speech(bench.ctl_home().parent_path(), seconds)).first;
  if (!found->second) {
    error = found->second.error();
    return nullptr;
  }
  return &*found->second;
}

// CPU time the process has used so far, user and system.
double cpu_ms(pid_t pid) {
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  std::string line;
  std::getline(stat, line);
  const auto after_name = line.rfind(')');
  if (after_name == std::string::npos) return 0;
  std::istringstream fields(line.substr(after_name + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);
    if (i == 15) break;
  }
  return ticks * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct LongFigures {
  double release_ms = 0;      // stop_capture written -> its result read
  double first_words_ms = -1; // the first pause that ends a piece -> the first words shown
  double cpu_speaking_ms = 0; // the application's CPU time while the speech played
  int pieces = 0;             // pieces recognised, the tail included
  int backlog = 0;            // recognitions left at the release besides the last
};

bool is_words(const Json& line) {
  return line.value("event", std::string()) == "live-text" && line.contains("payload") &&
         !line["payload"].value("text", std::string()).empty();
}

// The running application for long dictations, by pieces or whole; it has
// dictated once before it is measured.
class LongDictations {
 public:
  LongDictations(Workbench& bench, bool by_pieces)
      : ctl_(MURMURLY_CTL_PATH, {bench.ctl_home(), by_pieces ? std::map<std::string, std::optional<std::string>>{}
                                                              : std::map<std::string, std::optional<std::string>>{
                                                                    {"MURMURLY_SPEECH_DETECTOR", ""}},
                                 std::nullopt, std::nullopt}) {}
  ~LongDictations() {
    ctl_.close_input();
    ctl_.wait();
  }

  Result<Json> call(const std::string& line) {
    ctl_.send(line);
    const std::string command = line.substr(0, line.find(' '));
    auto answer = ctl_.answer(command, 300s);
    if (!answer) return fail(fmt::format("no answer to {}: {}", command, ctl_.error_output()));
    if (answer->contains("error")) return fail(fmt::format("{}: {}", command, (*answer)["error"].dump()));
    return (*answer)["result"];
  }

  Result<LongFigures> dictate(const LongSpeech& speech) {
    LongFigures figures;
    TRY(call("start_capture"));
    const double cpu_before = cpu_ms(ctl_.pid());
    std::atomic<bool> played = false;
    Status playing;
    const auto start = Clock::now();
    std::thread player([&] {
      const std::string command = fmt::format("paplay --device={} '{}' 2>&1", kTestSink, speech.wav.string());
      if (std::system(command.c_str()) != 0) playing = fail("paplay could not play into the test microphone");
      played = true;
    });
    // The first words shown, whether before the release or after it: words
    // that come late are the slowest, and must count too.
    auto first_words = [&] {
      if (figures.first_words_ms < 0 && speech.first_cut_pause_s >= 0)
        figures.first_words_ms = elapsed_ms(start) - speech.first_cut_pause_s * 1000;
    };
    int words_before_release = 0;
    while (!played) {
      auto line = ctl_.next(20ms);
      if (!line || !is_words(*line)) continue;
      first_words();
      ++words_before_release;
    }
    player.join();
    TRY(playing);
    figures.cpu_speaking_ms = cpu_ms(ctl_.pid()) - cpu_before;

    const auto stop = Clock::now();
    ctl_.send("stop_capture");
    int words_after_release = 0;
    for (;;) {
      auto line = ctl_.next(300s);
      if (!line) return fail("no answer to stop_capture: " + ctl_.error_output());
      if (is_words(*line)) {
        first_words();
        ++words_after_release;
      }
      if (line->value("command", std::string()) != "stop_capture") continue;
      figures.release_ms = elapsed_ms(stop);
      if (line->contains("error")) return fail("stop_capture: " + (*line)["error"].dump());
      break;
    }
    figures.pieces = words_before_release + words_after_release;
    figures.backlog = std::max(0, words_after_release - 1);
    return figures;
  }

 private:
  testing::CtlSession ctl_;
};

Result<LongDictations*> warm_long_dictations(Workbench& bench, bool by_pieces, const LongSpeech& warm_up) {
  static std::unique_ptr<LongDictations> apps[2];
  auto& app = apps[by_pieces ? 1 : 0];
  if (!app) {
    auto started = std::make_unique<LongDictations>(bench, by_pieces);
    TRY(started->call("update_settings " + json::dump(Json{{"settings", to_json(bench_settings(false, false))}})));
    TRY(started->dictate(warm_up));
    app = std::move(started);
  }
  return app.get();
}

std::string long_figure(int seconds, bool by_pieces) {
  return fmt::format("long {}s {}", seconds, by_pieces ? "pieces" : "whole");
}

void BM_LongDictation(benchmark::State& state) {
  auto* bench = ready_to_record(state);
  if (!bench) return;
  const int seconds = static_cast<int>(state.range(0));
  const bool by_pieces = state.range(1) != 0;
  std::string error;
  const auto* speech = long_speech_for(*bench, seconds, error);
  const auto* warm_up = long_speech_for(*bench, 5, error);
  if (!speech || !warm_up) return state.SkipWithError(error.c_str());
  auto app = warm_long_dictations(*bench, by_pieces, *warm_up);
  if (!app) return state.SkipWithError(app.error().c_str());
  LongFigures last;
  for (auto _ : state) {
    auto figures = (*app)->dictate(*speech);
    if (!figures) return state.SkipWithError(figures.error().c_str());
    state.SetIterationTime(figures->release_ms / 1000);
    RunFigures::get().add(long_figure(seconds, by_pieces), figures->release_ms);
    if (by_pieces && figures->first_words_ms >= 0) RunFigures::get().add(kFirstWords, figures->first_words_ms);
    last = *figures;
  }
  state.counters["pieces"] = last.pieces;
  state.counters["backlog"] = last.backlog;
  state.counters["cpu_speaking_ms"] = last.cpu_speaking_ms;
  state.counters["cpu_share"] = last.cpu_speaking_ms / (speech->seconds * 1000);
  if (by_pieces) state.counters["first_words_ms"] = last.first_words_ms;
  state.SetLabel(fmt::format("{:.1f} s of speech in {:.1f} s", speech->speech_seconds, speech->seconds));
}

void BM_WhisperCliLong(benchmark::State& state) {
  auto* bench = ready(state);
  if (!bench) return;
  std::string error;
  const auto* speech = long_speech_for(*bench, 60, error);
  if (!speech) return state.SkipWithError(error.c_str());
  const int threads = engine_local::recognition_threads();
  for (auto _ : state) {
    auto times = bench::run_whisper_cli(bench->model_file(), speech->wav, threads);
    if (!times) return state.SkipWithError(times.error().c_str());
    state.SetIterationTime(times->work_ms() / 1000);
    RunFigures::get().add(kCliLong, times->work_ms());
  }
  state.SetLabel(fmt::format("the 60 s dictation whole, total minus load, {} threads", threads));
}

BENCHMARK(BM_Dictation)
    ->ArgNames({"first", "fast", "typed"})
    ->Args({1, 0, 0})
    ->Args({0, 0, 0})
    ->Args({0, 1, 0})
    ->Args({0, 0, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();
BENCHMARK(BM_WhisperCli)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_LongDictation)
    ->ArgNames({"seconds", "pieces"})
    ->Args({5, 1})
    ->Args({20, 1})
    ->Args({60, 1})
    ->Args({5, 0})
    ->Args({20, 0})
    ->Args({60, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();
BENCHMARK(BM_WhisperCliLong)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_StopStages)
    ->ArgNames({"first", "desktop"})
    ->Args({1, kX11})
    ->Args({0, kX11})
    ->Args({0, kWayland})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();
BENCHMARK(BM_PressToFirstSample)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_Resample)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Trim)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Recognition)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RunTranscription)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Dictionary)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Typing)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_History)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_TypeMixedText)->Arg(kX11)->Arg(kWayland)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace murmurly
