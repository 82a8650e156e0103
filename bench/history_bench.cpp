// The history page's queries on a large history: 100 000 dictations, spread
// over a year (the usual case) or all inside the last week (the worst case for
// the per-day statistics).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>

#include <fmt/format.h>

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
    TRY(history->db_.init(history->dir_));
    history->pool_ = TRY(history->db_.pool());
    auto conn = TRY(history->pool_->acquire());
    TRY(conn->execute(fmt::format(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {rows}) "
        "INSERT INTO history (id, text, engine, model, language, duration_ms, word_count, created_at, injected) "
        "SELECT printf('%08d-0000-4000-8000-000000000000', i), 'a dictated sentence of about twelve words "
        "that stands in for a real one', 'local', 'ggml-base.en', 'en', 4000 + i % 9000, 12, "
        "strftime('%Y-%m-%dT%H:%M:%f+00:00', 'now', '-' || (i * {apart}) || ' seconds'), i % 2 FROM n",
        fmt::arg("rows", kRows), fmt::arg("apart", seconds_apart))));
    return history;
  }
  ~SeededHistory() {
    pool_.reset();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  sql::Pool& pool() { return *pool_; }

 private:
  SeededHistory() = default;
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

// Argument: seconds between two dictations. 300: a year of history; 6: all
// of it inside the seven-day window.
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
BENCHMARK(BM_Summary)->Arg(300)->Arg(6)->Unit(benchmark::kMillisecond);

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

}  // namespace
}  // namespace murmurly
