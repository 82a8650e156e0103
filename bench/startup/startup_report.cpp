#include "startup_report.h"

#include <algorithm>
#include <optional>
#include <ostream>

#include <fmt/format.h>

namespace murmurly::bench {
namespace {

std::optional<double> median(std::vector<double> values) {
  if (values.empty()) return std::nullopt;
  std::ranges::sort(values);
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

std::optional<double> minimum(const std::vector<double>& values) {
  if (values.empty()) return std::nullopt;
  return std::ranges::min(values);
}

std::string median_and_min(const std::vector<double>& values, int decimals, const char* unit) {
  const auto mid = median(values);
  if (!mid) return "-";
  return fmt::format("{:.{}f} / {:.{}f} {}", *mid, decimals, *minimum(values), decimals, unit);
}

std::optional<double> counter(const benchmark::BenchmarkReporter::Run& run, const char* name) {
  auto it = run.counters.find(name);
  if (it == run.counters.end()) return std::nullopt;
  return it->second.value;
}

}  // namespace

StartupReporter::StartupReporter(OutputOptions options, std::vector<ProgramRow> rows, std::string subject,
                                 std::string floor)
    : ConsoleReporter(options), rows_(std::move(rows)), subject_(std::move(subject)), floor_(std::move(floor)) {}

void StartupReporter::ReportRuns(const std::vector<Run>& runs) {
  std::vector<Run> shown;
  for (const Run& run : runs) {
    if (run.error_occurred) failed_ = true;
    // The summary gives the medians and minimums; the mean and deviation of
    // a handful of starts say little.
    if (run.run_type == Run::RT_Aggregate) continue;
    shown.push_back(run);
    if (run.error_occurred) continue;
    Samples& samples = samples_[run.run_name.function_name];
    samples.first_paint_ms.push_back(run.GetAdjustedRealTime());
    if (auto start = counter(run, kPageStartCounter)) samples.page_start_ms.push_back(*start);
    if (auto ready = counter(run, kDatabaseReadyCounter)) samples.database_ready_ms.push_back(*ready);
    if (auto pss = counter(run, kPssCounter)) samples.pss_mib.push_back(*pss);
    if (auto pss = counter(run, kTrayPssCounter)) samples.tray_pss_mib.push_back(*pss);
    if (auto overlay = counter(run, kOverlayCounter)) samples.overlay_ms.push_back(*overlay);
  }
  if (!shown.empty()) ConsoleReporter::ReportRuns(shown);
}

void StartupReporter::Finalize() {
  print_summary();
  print_comparison();
  print_tray();
  ConsoleReporter::Finalize();
}

void StartupReporter::print_summary() {
  std::ostream& out = GetOutputStream();
  out << fmt::format("\n{:<42}{:>20}{:>20}{:>18}{:>22}\n", "median / min", "first paint", "page start", "db ready",
                     "idle PSS");
  for (const auto& row : rows_) {
    auto found = samples_.find(row.name);
    if (found == samples_.end()) {
      out << fmt::format("{:<42}{:>20}\n", row.title, "no successful run");
      continue;
    }
    const Samples& samples = found->second;
    out << fmt::format("{:<42}{:>20}{:>20}{:>18}{:>22}\n", row.title, median_and_min(samples.first_paint_ms, 0, "ms"),
                       median_and_min(samples.page_start_ms, 0, "ms"),
                       median_and_min(samples.database_ready_ms, 0, "ms"), median_and_min(samples.pss_mib, 1, "MiB"));
  }
}

void StartupReporter::print_comparison() {
  auto subject = samples_.find(subject_);
  auto floor = samples_.find(floor_);
  if (subject == samples_.end() || floor == samples_.end()) return;
  auto excess = [](const std::vector<double>& mine, const std::vector<double>& base) -> std::string {
    const auto a = median(mine);
    const auto b = median(base);
    if (!a || !b || *b <= 0) return "-";
    return fmt::format("{:+.1f} %", (*a / *b - 1) * 100);
  };
  auto title = [this](const std::string& name) {
    auto row = std::ranges::find(rows_, name, &ProgramRow::name);
    return row == rows_.end() ? name : row->title;
  };
  GetOutputStream() << fmt::format("{} against {} (medians): first paint {}, idle PSS {}; the aim is within +15 %\n",
                                   title(subject_), title(floor_),
                                   excess(subject->second.first_paint_ms, floor->second.first_paint_ms),
                                   excess(subject->second.pss_mib, floor->second.pss_mib));
}

void StartupReporter::print_tray() {
  for (const auto& row : rows_) {
    auto found = samples_.find(row.name);
    if (found == samples_.end() || found->second.tray_pss_mib.empty()) continue;
    const Samples& samples = found->second;
    const auto shown = median(samples.pss_mib);
    const auto hidden = median(samples.tray_pss_mib);
    const std::string ratio = shown && hidden && *shown > 0 ? fmt::format("{:.2f}", *hidden / *shown) : "-";
    GetOutputStream() << fmt::format(
        "{} (medians / minimums): idle PSS shown {}, in the tray {} ({} of shown; the aim is at most 0.75); "
        "a press to the overlay from the tray {} (the aim is within 100 ms)\n",
        row.title, median_and_min(samples.pss_mib, 1, "MiB"), median_and_min(samples.tray_pss_mib, 1, "MiB"), ratio,
        median_and_min(samples.overlay_ms, 0, "ms"));
  }
}

}  // namespace murmurly::bench
