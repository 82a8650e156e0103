// `murmurly-ctl transcribe` on recordings of espeak-ng speech with pauses,
// each measured side by side with its reference in the same run:
//   FileVsWhisperCli/ogg, /m4a   the command on the recording as Opus in Ogg
//                and as AAC in M4A (decoding included), next to whisper-cli
//                on the same speech as a 16 kHz WAV, with the same tiny.en-
//                shaped model and thread count; `vs_whisper_cli` is our
//                wall time as a share of the tool's (aim: at most 1.05)
//   LongFilePeakMemory   the command's peak resident memory on twelve times
//                the recording (two hours at full length) next to that
//                length's 16 kHz samples + 64 MiB (`vs_limit`, aim: at most 1)
//   CommandStart the command on a 1 s file next to `murmurly-ctl call
//                get_settings` plus the model's load as whisper-cli reports
//                it (`vs_reference`); `start_vs_reference` leaves out the
//                recognition of that second as whisper-cli spends it, the
//                command's own start (aim: at most 1.1)
// MURMURLY_BENCH_FILE_SECONDS (default 600) sets the recording's length;
// scripts/bench-smoke.sh makes it short. Run in full:
//   scripts/with-test-env.sh build/bench/bin/transcribe_file_bench
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engines/recognition_threads.h"
#include "fixtures/spoken_audio.h"
#include "support/whisper_cli.h"
#include "test_model/test_model.h"

namespace murmurly {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kModel = "ggml-tiny.en";
constexpr const char* kSmallModel = "ggml-base.en";  // the small generated shape, for the long file
constexpr int kLongFileRepeats = 12;

int recording_seconds() {
  const char* configured = std::getenv("MURMURLY_BENCH_FILE_SECONDS");
  const int seconds = configured ? std::atoi(configured) : 600;
  return seconds > 0 ? seconds : 600;
}

struct Run {
  int exit_code = -1;
  double wall_ms = 0;
  double peak_rss_mb = 0;
};

// Runs `command` through the shell with its output discarded; its wall time
// and its peak resident memory.
Run run(const std::string& command, const std::string& config_home) {
  const auto start = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("XDG_CONFIG_HOME", config_home.c_str(), 1);
    ::setenv("HOME", config_home.c_str(), 1);
    ::execl("/bin/sh", "sh", "-c", (command + " >/dev/null 2>&1").c_str(), nullptr);
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  Run out;
  out.wall_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  out.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  out.peak_rss_mb = static_cast<double>(usage.ru_maxrss) / 1024.0;  // KiB
  return out;
}

bool shell(const std::string& command) { return std::system(command.c_str()) == 0; }

// The models and recordings, made once for the whole run.
class Workbench {
 public:
  static Workbench* get() {
    static std::unique_ptr<Workbench> instance(new Workbench());
    return instance.get();
  }
  ~Workbench() {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  const std::string& error() const { return error_; }
  std::string config() const { return (dir_ / "config").string(); }
  fs::path file(const std::string& name) const { return dir_ / name; }
  fs::path model(const char* name) const { return dir_ / "config/dev.murmurly.app/models" / (std::string(name) + ".bin"); }
  int seconds() const { return seconds_; }

  std::string ctl(const std::string& args) const {
    return fmt::format("'{}' {}", MURMURLY_CTL_PATH, args);
  }

 private:
  Workbench() {
    std::string pattern = (fs::temp_directory_path() / "murmurly-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
      error_ = "cannot create a temporary directory";
      return;
    }
    dir_ = pattern;
    seconds_ = recording_seconds();
    fs::create_directories(model(kModel).parent_path());
    tools::TestModelSpec tiny;
    tiny.shape = tools::tiny_en_shape();
    tiny.phrase = " the quick brown fox";
    tools::TestModelSpec small;
    small.phrase = " the quick brown fox";
    if (auto written = tools::write_test_model(model(kModel), tiny); !written) error_ = written.error();
    if (auto written = tools::write_test_model(model(kSmallModel), small); !written) error_ = written.error();
    if (error_.empty()) make_recordings();
  }

  // Sentences with pauses of several lengths, repeated to the length asked for.
  void make_recordings() {
    auto speech = testing::sentences_with_pauses(
        {"Good morning, this is the weekly meeting of the planning group.",
         "We looked at the numbers for the last quarter and they are better than expected.",
         "Next week we will talk about the new office and the move in the spring."},
        {0.6, 1.5, 3.0});
    std::vector<float> samples;
    const std::size_t wanted = static_cast<std::size_t>(seconds_) * 16000;
    while (samples.size() < wanted) {
      const std::size_t take = std::min(wanted - samples.size(), speech.samples.size());
      samples.insert(samples.end(), speech.samples.begin(), speech.samples.begin() + static_cast<long>(take));
    }
    const fs::path raw = dir_ / "speech.f32";
    std::ofstream(raw, std::ios::binary)
        .write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size() * 4));
    const std::string ffmpeg = "ffmpeg -nostdin -loglevel error -y ";
    const bool made =
        shell(fmt::format("sox -q -t f32 -r 16000 -c 1 '{}' -b 16 '{}'", raw.string(), file("speech.wav").string())) &&
        shell(ffmpeg + fmt::format("-i '{}' -c:a libopus -b:a 32k '{}'", file("speech.wav").string(),
                                   file("speech.ogg").string())) &&
        shell(ffmpeg + fmt::format("-i '{}' -c:a aac -b:a 64k '{}'", file("speech.wav").string(),
                                   file("speech.m4a").string())) &&
        shell(ffmpeg + fmt::format("-stream_loop {} -i '{}' -c copy '{}'", kLongFileRepeats - 1,
                                   file("speech.ogg").string(), file("long.ogg").string())) &&
        shell(ffmpeg + fmt::format("-i '{}' -t 1 '{}'", file("speech.wav").string(), file("second.wav").string()));
    if (!made) error_ = "the recordings could not be made (sox, ffmpeg)";
    fs::remove(raw);
  }

  fs::path dir_;
  int seconds_ = 600;
  std::string error_;
};

bool ready(benchmark::State& state, Workbench* bench) {
  if (!bench->error().empty()) {
    state.SkipWithError(bench->error().c_str());
    return false;
  }
  if (!bench::have_whisper_cli()) {
    state.SkipWithError("whisper-cli was not found at configure time");
    return false;
  }
  return true;
}

void FileVsWhisperCli(benchmark::State& state, const char* extension) {
  auto* bench = Workbench::get();
  if (!ready(state, bench)) return;
  const int threads = engine_local::recognition_threads();
  const std::string command =
      bench->ctl(fmt::format("transcribe --model {} --language en '{}'", kModel, bench->file(std::string("speech.") + extension).string()));
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    const Run mine = run(command, bench->config());
    if (mine.exit_code != 0) {
      state.SkipWithError("murmurly-ctl transcribe failed");
      return;
    }
    const auto start = Clock::now();
    auto cli = bench::run_whisper_cli(bench->model(kModel), bench->file("speech.wav"), threads);
    if (!cli) {
      state.SkipWithError(cli.error().c_str());
      return;
    }
    ours += mine.wall_ms;
    theirs += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["recording_s"] = bench->seconds();
  state.counters["ours_ms"] = ours / n;
  state.counters["whisper_cli_ms"] = theirs / n;
  state.counters["vs_whisper_cli"] = ours / theirs;
  state.counters["threads"] = threads;
}
BENCHMARK_CAPTURE(FileVsWhisperCli, ogg, "ogg")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK_CAPTURE(FileVsWhisperCli, m4a, "m4a")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void LongFilePeakMemory(benchmark::State& state) {
  auto* bench = Workbench::get();
  if (!bench->error().empty()) {
    state.SkipWithError(bench->error().c_str());
    return;
  }
  const std::string command =
      bench->ctl(fmt::format("transcribe --model {} --language en '{}'", kSmallModel, bench->file("long.ogg").string()));
  Run long_run;
  for (auto _ : state) {
    long_run = run(command, bench->config());
    if (long_run.exit_code != 0) {
      state.SkipWithError("murmurly-ctl transcribe failed");
      return;
    }
  }
  const double samples_mb = double(bench->seconds()) * kLongFileRepeats * 16000 * sizeof(float) / (1024.0 * 1024.0);
  state.counters["file_s"] = double(bench->seconds()) * kLongFileRepeats;
  state.counters["peak_rss_mb"] = long_run.peak_rss_mb;
  state.counters["limit_mb"] = samples_mb + 64;
  state.counters["vs_limit"] = long_run.peak_rss_mb / (samples_mb + 64);
}
BENCHMARK(LongFilePeakMemory)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void CommandStart(benchmark::State& state) {
  auto* bench = Workbench::get();
  if (!ready(state, bench)) return;
  const std::string transcribe =
      bench->ctl(fmt::format("transcribe --model {} --language en '{}'", kModel, bench->file("second.wav").string()));
  const std::string get_settings = bench->ctl("call get_settings");
  double ours = 0, reference = 0, recognition = 0;
  for (auto _ : state) {
    const Run mine = run(transcribe, bench->config());
    const Run settings = run(get_settings, bench->config());
    auto cli = bench::run_whisper_cli(bench->model(kModel), bench->file("second.wav"), engine_local::recognition_threads());
    if (mine.exit_code != 0 || settings.exit_code != 0 || !cli) {
      state.SkipWithError("a command failed");
      return;
    }
    ours += mine.wall_ms;
    reference += settings.wall_ms + cli->load_ms;
    recognition += cli->work_ms();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["ours_ms"] = ours / n;
  state.counters["reference_ms"] = reference / n;
  state.counters["vs_reference"] = ours / reference;
  // whisper.cpp encodes a whole 30-second window even for one second of
  // sound: the command's own start is its time without that recognition,
  // as the tool spends it on the same second.
  state.counters["recognition_ms"] = recognition / n;
  state.counters["start_ms"] = (ours - recognition) / n;
  state.counters["start_vs_reference"] = (ours - recognition) / reference;
}
BENCHMARK(CommandStart)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
}  // namespace murmurly
