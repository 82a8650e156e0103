// The stop path of one dictation: from the recorded samples to the returned
// text, for 5 s of speech captured at 48 kHz, with the tiny.en-shaped test
// model already cached (random weights, about 75 MB, it "says" a sentence).
//
//   StopToText     the stages in the order stop_capture runs them, each timed
//                  on its own; the counters give milliseconds per stage and
//                  the recognition's share of the whole
//   RunTranscription  the controller's own code from the 16 kHz samples to
//                  the text (settings, dictionary, engine, typing, history):
//                  StopToText minus the resampling, without a stopwatch inside
//   Resample, Recognition, Dictionary, Typing, History
//                  each stage alone, for figures below the stopwatch's noise
//   TypeMixedText  200 characters of mixed scripts and emoji typed until the
//                  last of them is in the target's text field
//
// StopToText and TypeMixedText run once per desktop, side by side: /0 is
// X11 (Xvfb, XTEST), /1 Wayland (headless sway, the virtual keyboard). Their
// typing stage ends when the last character is in the text field of an
// application with the focus (delivery_ms: from the typist's return until
// then), so the whole is key release to the last character. TypeMixedText/1
// gives its time as a share of X11's (vs_x11).
//
// Everything but recognition should be a rounding error.
//
// The speech is espeak-ng's when it is installed, a synthetic voice-like
// signal otherwise. Typing is measured only inside the private desktop of
// scripts/with-test-env.sh, since anywhere else it would type into the
// user's focused window.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/startup.h"
#include "fixtures/desktop_input.h"
#include "fixtures/wayland_desktop.h"
#include "audio/resample.h"
#include "engines/local_engine.h"
#include "output/dictionary.h"
#include "output/injection.h"
#include "pipeline/transcribe.h"
#include "platform/linux/wayland_injector.h"
#include "platform/linux/wayland_session_injector.h"
#include "platform/linux/x11_injector.h"
#include "store/dictionary_store.h"
#include "store/history.h"
#include "store/settings.h"
#include "test_model/test_model.h"

namespace murmurly {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kCaptureRate = 48000;  // a sound server's usual rate
constexpr int kSeconds = 5;
constexpr const char* kModel = "ggml-tiny.en";
constexpr const char* kSpeech = "Testing one two three. The quick brown fox jumps over the lazy dog by the river.";
// What the model returns for any recording: about what 5 s of speech hold.
constexpr const char* kModelPhrase =
    " Testing one two three. The quick brown fox jumps over the lazy dog by the river.";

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
  const std::string command = fmt::format("espeak-ng -v en-us -s 170 --stdout '{}' 2>/dev/null", kSpeech);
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

bool in_test_desktop() {
  const char* test_env = std::getenv("MURMURLY_TEST_ENV");
  return test_env && std::string_view(test_env) == "1";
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

// The model, the recording, a database with settings and dictionary, made
// once for the whole run; the model is loaded into the engine's cache and
// the typist is connected.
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
      : dir_(std::move(dir)), app_{core_.db, core_.transcribe, core_.events, core_.blocking, dir_, {}} {
    desks_[kX11] = Desk::open(kX11, dir_);
    desks_[kWayland] = Desk::open(kWayland, dir_);
    if (can_type()) app_.platform.injector = desks_[kX11]->typist();
  }

  // The error text, or empty.
  std::string prepare() {
    fs::create_directories(dir_ / "models");
    tools::TestModelSpec model;
    model.shape = tools::tiny_en_shape();
    model.phrase = kModelPhrase;
    if (auto written = tools::write_test_model(dir_ / "models" / (std::string(kModel) + ".bin"), model); !written)
      return written.error();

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

    if (auto opened = core_.db.init(dir_); !opened) return opened.error();
    Settings settings;
    settings.engine = "local";
    settings.local_model = kModel;
    settings.auto_inject = can_type();
    settings.play_sounds = false;  // measured without the cues (nor a player for them)
    if (auto saved = update_settings(core_.db, settings); !saved) return saved.error();
    for (auto rule : dictionary_rules())
      if (auto stored = upsert_entry(pool(), std::move(rule)); !stored) return stored.error();

    // Loads the model into the cache: every measurement below is a warm one.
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

// Stage steps shared by the benchmarks; each reports a failure on `state`.
bool recognise(benchmark::State& state, Workbench& bench, const std::vector<float>& samples, std::string& text) {
  auto result = LocalEngine::transcribe(bench.app(), samples, kModel, "en");
  if (!result) {
    state.SkipWithError(result.error().c_str());
    return false;
  }
  text = std::move(*result);
  return true;
}

std::string rewrite(Workbench& bench, const std::string& text) {
  auto rules = enabled_entries(bench.pool());
  return dictionary::apply(text, rules ? *rules : std::vector<DictEntry>{});
}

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

bool record(benchmark::State& state, Workbench& bench, const std::string& text, bool injected) {
  HistoryEntry draft;
  draft.text = text;
  draft.engine = "local";
  draft.model = kModel;
  draft.duration_ms = kSeconds * 1000;
  draft.injected = injected;
  auto entry = new_history_entry(std::move(draft));
  Status stored = entry ? insert_history(bench.pool(), *entry) : Status(fail(entry.error()));
  if (!stored) state.SkipWithError(stored.error().c_str());
  return stored.has_value();
}

double elapsed_ms(Clock::time_point since) {
  return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

void BM_StopToText(benchmark::State& state) {
  auto* bench = ready(state);
  if (!bench) return;
  Desk& desk = bench->desk(static_cast<int>(state.range(0)));
  double resample = 0, recognition = 0, dictionary = 0, typing = 0, delivery = 0, history = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<float> captured = bench->captured();  // the session hands its buffer over
    state.ResumeTiming();

    auto at = Clock::now();
    auto samples = audio::resample_to_16k(std::move(captured), kCaptureRate);
    resample += elapsed_ms(at);

    at = Clock::now();
    std::string text;
    if (!recognise(state, *bench, samples, text)) break;
    recognition += elapsed_ms(at);

    at = Clock::now();
    text = rewrite(*bench, text);
    dictionary += elapsed_ms(at);

    at = Clock::now();
    if (desk.can_type() && !type(state, desk, text)) break;
    typing += elapsed_ms(at);

    at = Clock::now();
    if (desk.can_type() && !delivered(state, desk, text)) break;
    delivery += elapsed_ms(at);

    at = Clock::now();
    if (!record(state, *bench, text, desk.can_type())) break;
    history += elapsed_ms(at);
    benchmark::DoNotOptimize(text.data());
  }
  const double total = resample + recognition + dictionary + typing + delivery + history;
  const auto per_run = benchmark::Counter::kAvgIterations;
  state.counters["resample_ms"] = benchmark::Counter(resample, per_run);
  state.counters["recognition_ms"] = benchmark::Counter(recognition, per_run);
  state.counters["dictionary_ms"] = benchmark::Counter(dictionary, per_run);
  state.counters["typing_ms"] = benchmark::Counter(typing, per_run);
  state.counters["delivery_ms"] = benchmark::Counter(delivery, per_run);
  state.counters["history_ms"] = benchmark::Counter(history, per_run);
  state.counters["recognition_%"] = total > 0 ? 100.0 * recognition / total : 0.0;
  state.SetLabel(fmt::format("{}; {}; {}", desk.name(), bench->source(), desk.can_type() ? "typed" : desk.unavailable()));
}

void BM_RunTranscription(benchmark::State& state) {
  auto* bench = ready(state);
  if (!bench) return;
  for (auto _ : state) {
    auto text = transcribe::run_transcription(bench->app(), bench->samples(), kSeconds * 1000);
    if (!text) {
      state.SkipWithError(text.error().c_str());
      break;
    }
    if (*text != bench->final_text()) {
      state.SkipWithError(fmt::format("unexpected text \"{}\"", *text).c_str());
      break;
    }
    state.PauseTiming();
    const bool arrived = !bench->can_type() || delivered(state, bench->desk(kX11), *text);
    state.ResumeTiming();
    if (!arrived) break;
  }
  state.SetLabel(bench->can_type() ? "typed" : bench->typing_unavailable());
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

void BM_Recognition(benchmark::State& state) {
  auto* bench = ready(state);
  if (!bench) return;
  std::string text;
  for (auto _ : state)
    if (!recognise(state, *bench, bench->samples(), text)) break;
  state.SetLabel(text);
}

void BM_Dictionary(benchmark::State& state) {
  auto* bench = ready(state);
  if (!bench) return;
  for (auto _ : state) {
    auto text = rewrite(*bench, bench->recognised());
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
    if (!record(state, *bench, bench->final_text(), true)) break;
}

BENCHMARK(BM_StopToText)->Arg(kX11)->Arg(kWayland)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RunTranscription)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Resample)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Recognition)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Dictionary)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Typing)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_History)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_TypeMixedText)->Arg(kX11)->Arg(kWayland)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace murmurly
