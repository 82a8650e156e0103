// The history page's queries on a large history: 100 000 dictations of 1 to
// 40 words, spread over a year, over 60 days, or all inside the last week (the
// worst case for the per-day statistics).
//
// BM_CtlSummary is the dashboard's view of it: `murmurly-ctl call summary`
// against `murmurly-ctl call get_settings`, the same process with a command
// that reads one row, on the 60-day history. Both run in turn in every
// iteration; summary_minus_baseline_ms is what the statistics cost.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>

#include <fmt/format.h>

#include "fixtures/subprocess.h"
#include "platform/paths.h"
#include "store/db.h"
#include "store/history.h"

namespace murmurly {
namespace {

constexpr int kRows = 100'000;

class SeededHistory {
 public:
  static Result<std::unique_ptr<SeededHistory>> create(int seconds_apart) {
    std::unique_ptr<SeededHistory> history(new SeededHistory);
    std::string pattern = (std::filesystem::temp_directory_path() / "murmurly-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return fail("cannot create a temporary directory");
    history->dir_ = pattern;
    TRY(history->db_.init(history->config_dir()));
    history->pool_ = TRY(history->db_.pool());
    auto conn = TRY(history->pool_->acquire());
    TRY(conn->execute(fmt::format(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {rows}) "
        "INSERT INTO history (id, text, engine, model, language, duration_ms, word_count, created_at, injected) "
        "SELECT printf('%08d-0000-4000-8000-000000000000', i), rtrim(substr('{words}', 1, (1 + i % 40) * 5)), "
        "'local', 'ggml-base.en', 'en', 400 * (1 + i % 40) + i % 900, 1 + i % 40, "
        "strftime('%Y-%m-%dT%H:%M:%f+00:00', 'now', '-' || (i * {apart}) || ' seconds'), i % 2 FROM n",
        fmt::arg("rows", kRows), fmt::arg("apart", seconds_apart), fmt::arg("words", forty_words()))));
    return history;
  }
  ~SeededHistory() {
    pool_.reset();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  sql::Pool& pool() { return *pool_; }
  // What XDG_CONFIG_HOME names for a program to find this history.
  const std::filesystem::path& config_home() const { return dir_; }

 private:
  SeededHistory() = default;
  std::filesystem::path config_dir() const { return dir_ / platform::kAppIdentifier; }
  // Forty four-letter words, each followed by a space.
  static std::string forty_words() {
    std::string words;
    for (int i = 0; i < 40; ++i) words += "word ";
    return words;
  }
  std::filesystem::path dir_;
  Db db_;
  std::shared_ptr<sql::Pool> pool_;
};

// Built once per spacing and kept for the whole run.
Result<SeededHistory*> history_spaced(int seconds_apart) {
  static std::map<int, std::unique_ptr<SeededHistory>> made;
  auto& slot = made[seconds_apart];
  if (!slot) slot = TRY(SeededHistory::create(seconds_apart));
  return slot.get();
}

// Argument: seconds between two dictations. 300: a year of history; 52: 60
// days; 6: all of it inside the seven-day window.
void BM_Summary(benchmark::State& state) {
  auto history = history_spaced(static_cast<int>(state.range(0)));
  if (!history) return state.SkipWithError(history.error().c_str());
  for (auto _ : state) {
    auto summary = history_summary((*history)->pool());
    if (!summary) {
      state.SkipWithError(summary.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(summary);
  }
}
BENCHMARK(BM_Summary)->Arg(300)->Arg(52)->Arg(6)->Unit(benchmark::kMillisecond);

// Argument: the page's row limit (200 when it sends none, 1000 at most).
void BM_ListHistory(benchmark::State& state) {
  auto history = history_spaced(300);
  if (!history) return state.SkipWithError(history.error().c_str());
  for (auto _ : state) {
    auto rows = list_history((*history)->pool(), state.range(0));
    if (!rows) {
      state.SkipWithError(rows.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_ListHistory)->Arg(200)->Arg(1000)->Unit(benchmark::kMillisecond);

double ctl_call_ms(const SeededHistory& history, const std::string& command, std::string& error) {
  const auto start = std::chrono::steady_clock::now();
  auto run = testing::run_process({MURMURLY_CTL_PATH, "call", command},
                                  {{"XDG_CONFIG_HOME", history.config_home().string()}});
  const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
  if (run.exit_code != 0) error = fmt::format("murmurly-ctl call {}: exit {}: {}", command, run.exit_code, run.err);
  return took.count();
}

void BM_CtlSummary(benchmark::State& state) {
  auto history = history_spaced(52);
  if (!history) return state.SkipWithError(history.error().c_str());
  double baseline_ms = 0;
  double summary_ms = 0;
  for (auto _ : state) {
    std::string error;
    baseline_ms += ctl_call_ms(**history, "get_settings", error);
    summary_ms += ctl_call_ms(**history, "summary", error);
    if (!error.empty()) {
      state.SkipWithError(error.c_str());
      break;
    }
  }
  const auto per_run = benchmark::Counter::kAvgIterations;
  state.counters["baseline_ms"] = benchmark::Counter(baseline_ms, per_run);
  state.counters["summary_ms"] = benchmark::Counter(summary_ms, per_run);
  state.counters["summary_minus_baseline_ms"] = benchmark::Counter(summary_ms - baseline_ms, per_run);
}
BENCHMARK(BM_CtlSummary)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace murmurly
