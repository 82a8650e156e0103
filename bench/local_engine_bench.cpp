// The local engine on a model with the dimensions of tiny.en (random weights,
// about 75 MB) and 5 s of audio, next to whisper.cpp's own command-line tool on
// the same model, audio, greedy decoding and thread count:
//   Cached       a dictation with the model already loaded; the model file is
//                moved away meanwhile, so the cached path cannot be reading it
//   Cold         loading the model and transcribing
//   WhisperLibrary/threads:N  whisper.cpp called directly on an already
//                loaded context and state with the same parameters (the full
//                run, the segment texts) on N threads: at the engine's count
//                (one per physical core, in the label) it is the cached path
//                minus the engine itself; the other counts (one, every online
//                processor, twice that) show that the engine's is the fastest
//   WhisperCli   the tool's whole run; counters give its own "total - load"
//                figure, the work comparable with the cached path
// The engine should add nothing measurable to whisper.cpp's own work.
#include <benchmark/benchmark.h>

#include <unistd.h>
#include <whisper.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>

#include <fmt/format.h>

#include "app/startup.h"
#include "engines/local_engine.h"
#include "engines/recognition_threads.h"
#include "support/whisper_cli.h"
#include "test_model/test_model.h"

namespace murmurly {
namespace {

namespace fs = std::filesystem;

constexpr int kSampleRate = 16000;
constexpr int kSeconds = 5;
constexpr const char* kModel = "ggml-tiny.en";

// A tone with a slow vibrato and some noise: a stand-in for speech at
// dictation level. What it "says" does not matter to a random model.
std::vector<std::int16_t> pcm_audio() {
  std::vector<std::int16_t> pcm(kSampleRate * kSeconds);
  std::uint32_t noise = 12345;
  for (std::size_t i = 0; i < pcm.size(); ++i) {
    double t = static_cast<double>(i) / kSampleRate;
    noise = noise * 1664525u + 1013904223u;
    double value = 0.25 * std::sin(2 * M_PI * (220 + 30 * std::sin(2 * M_PI * 3 * t)) * t) +
                   0.02 * (static_cast<double>(noise >> 8) / (1 << 24) - 0.5);
    pcm[i] = static_cast<std::int16_t>(value * 32767);
  }
  return pcm;
}

void write_wav(const fs::path& path, const std::vector<std::int16_t>& pcm) {
  std::ofstream out(path, std::ios::binary);
  auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  std::uint32_t data_bytes = static_cast<std::uint32_t>(pcm.size() * 2);
  out.write("RIFF", 4);
  u32(36 + data_bytes);
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(1);
  u32(kSampleRate);
  u32(kSampleRate * 2);
  u16(2);
  u16(16);
  out.write("data", 4);
  u32(data_bytes);
  out.write(reinterpret_cast<const char*>(pcm.data()), static_cast<std::streamsize>(data_bytes));
}

// The model, the audio as a WAV file for the tool and as the very same samples
// for the engine, made once for the whole run.
class Workbench {
 public:
  static Workbench* get() {
    static std::unique_ptr<Workbench> instance = create();
    return instance.get();
  }
  ~Workbench() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  const AppHandle& app() const { return app_; }
  const std::vector<float>& samples() const { return samples_; }
  fs::path model_file() const { return dir_ / "models" / (std::string(kModel) + ".bin"); }
  fs::path wav_file() const { return dir_ / "speech.wav"; }
  const std::string& error() const { return error_; }

 private:
  static std::unique_ptr<Workbench> create() {
    std::string pattern = (fs::temp_directory_path() / "murmurly-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return nullptr;
    return std::unique_ptr<Workbench>(new Workbench(pattern));
  }

  explicit Workbench(fs::path dir)
      : dir_(std::move(dir)), app_{core_.db, core_.transcribe, core_.events, core_.blocking, dir_, {}} {
    fs::create_directories(dir_ / "models");
    tools::TestModelSpec options;
    options.shape = tools::tiny_en_shape();
    options.phrase = " the quick brown fox";
    if (auto written = tools::write_test_model(model_file(), options); !written) error_ = written.error();
    auto pcm = pcm_audio();
    write_wav(wav_file(), pcm);
    for (auto s : pcm) samples_.push_back(static_cast<float>(s) / 32768.0f);
  }

  fs::path dir_;
  CoreState core_;
  AppHandle app_;
  std::vector<float> samples_;
  std::string error_;
};

bool ready(benchmark::State& state, Workbench* bench) {
  if (!bench || !bench->error().empty()) {
    state.SkipWithError(bench ? bench->error().c_str() : "cannot create a temporary directory");
    return false;
  }
  return true;
}

bool transcribe_once(benchmark::State& state, Workbench* bench) {
  auto text = LocalEngine::transcribe(bench->app(), bench->samples(), kModel, "en");
  if (!text) {
    state.SkipWithError(text.error().c_str());
    return false;
  }
  benchmark::DoNotOptimize(text->data());
  return true;
}

void BM_LocalEngine_Cached(benchmark::State& state) {
  auto* bench = Workbench::get();
  if (!ready(state, bench)) return;
  LocalEngine::unload();
  if (!transcribe_once(state, bench)) return;
  fs::path moved = bench->model_file().string() + ".away";
  fs::rename(bench->model_file(), moved);
  for (auto _ : state)
    if (!transcribe_once(state, bench)) break;
  fs::rename(moved, bench->model_file());
}

void BM_LocalEngine_Cold(benchmark::State& state) {
  auto* bench = Workbench::get();
  if (!ready(state, bench)) return;
  for (auto _ : state) {
    LocalEngine::unload();
    if (!transcribe_once(state, bench)) break;
  }
  LocalEngine::unload();
}

void quiet(ggml_log_level, const char*, void*) {}

void BM_WhisperLibrary(benchmark::State& state) {
  auto* bench = Workbench::get();
  if (!ready(state, bench)) return;
  whisper_log_set(quiet, nullptr);
  whisper_context_params context_params = whisper_context_default_params();
  context_params.use_gpu = false;
  context_params.flash_attn = true;  // as the engine loads its models
  std::unique_ptr<whisper_context, void (*)(whisper_context*)> context(
      whisper_init_from_file_with_params_no_state(bench->model_file().c_str(), context_params), whisper_free);
  if (!context) return state.SkipWithError("whisper.cpp cannot load the model");
  std::unique_ptr<whisper_state, void (*)(whisper_state*)> whisper(whisper_init_state(context.get()),
                                                                   whisper_free_state);
  if (!whisper) return state.SkipWithError("whisper.cpp cannot create a state");
  whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  params.greedy.best_of = 1;
  params.n_threads = static_cast<int>(state.range(0));
  params.print_progress = false;
  params.print_realtime = false;
  params.print_timestamps = false;
  params.language = "en";
  const auto& samples = bench->samples();
  for (auto _ : state) {
    if (whisper_full_with_state(context.get(), whisper.get(), params, samples.data(),
                                static_cast<int>(samples.size())) != 0)
      return state.SkipWithError("whisper.cpp failed");
    std::string text;
    for (int i = 0; i < whisper_full_n_segments_from_state(whisper.get()); ++i)
      text += whisper_full_get_segment_text_from_state(whisper.get(), i);
    benchmark::DoNotOptimize(text.data());
  }
  if (state.range(0) == engine_local::recognition_threads()) state.SetLabel("the engine's thread count");
}

// One, the engine's choice, every online processor, and twice that.
void thread_counts(benchmark::internal::Benchmark* benchmark) {
  const long online = std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN));
  for (long threads : std::set<long>{1, engine_local::recognition_threads(), online, 2 * online})
    benchmark->Arg(threads);
}

void BM_WhisperCli(benchmark::State& state) {
  auto* bench = Workbench::get();
  if (!ready(state, bench)) return;
  double work_ms = 0, load_ms = 0;
  for (auto _ : state) {
    auto times = bench::run_whisper_cli(bench->model_file(), bench->wav_file(), engine_local::recognition_threads());
    if (!times) {
      state.SkipWithError(times.error().c_str());
      break;
    }
    load_ms += times->load_ms;
    work_ms += times->work_ms();
  }
  state.counters["load_ms"] = benchmark::Counter(load_ms, benchmark::Counter::kAvgIterations);
  state.counters["total_minus_load_ms"] = benchmark::Counter(work_ms, benchmark::Counter::kAvgIterations);
}

BENCHMARK(BM_LocalEngine_Cached)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LocalEngine_Cold)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WhisperLibrary)->ArgName("threads")->Apply(thread_counts)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WhisperCli)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace murmurly
