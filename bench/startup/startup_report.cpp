/*
 * Gathers the measures of every start-up run while the benchmark library reports them, and prints
 * them per program once all runs are over. ReportRuns files the values of each successful
 * repetition under its benchmark's function name, and Finalize hands these samples to the four
 * printing methods. The names passed to the constructor have to match the registered benchmark
 * names, because they are the lookup keys. A measure that a program did not report stays an empty
 * list and is printed as "-".
 */
#include "startup_report.h"

#include <algorithm>
#include <optional>
#include <ostream>

#include <fmt/format.h>

namespace murmurly::bench {
namespace {

// Takes its own copy, so sorting leaves the caller's list in run order. An even count averages the
// two middle values: 100, 200, 300 and 400 give 250.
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
  // A median exists exactly when the list has a value, so the minimum below can be dereferenced
  // without a check of its own.
  if (!mid) return "-";
  return fmt::format("{:.{}f} / {:.{}f} {}", *mid, decimals, *minimum(values), decimals, unit);
}

// A counter the run did not set gives no value instead of zero, so a program without that measure
// does not drag a median down.
std::optional<double> counter(const benchmark::BenchmarkReporter::Run& run, const char* name) {
  auto it = run.counters.find(name);
  if (it == run.counters.end()) return std::nullopt;
  return it->second.value;
}

}  // namespace

// The stages of the first paint, in order, with their names in the summary.
constexpr std::pair<const char*, const char*> kStages[] = {
    {kProcessStageCounter, "process start"}, {kGtkStageCounter, "GTK"},          {kWebContextStageCounter, "web context"},
    {kPageLoadStageCounter, "page load"},    {kFirstFrameStageCounter, "first frame"}};

StartupReporter::StartupReporter(OutputOptions options, std::vector<ProgramRow> rows, std::string subject,
                                 std::string floor, std::string tray)
    : ConsoleReporter(options),
      rows_(std::move(rows)),
      subject_(std::move(subject)),
      floor_(std::move(floor)),
      tray_(std::move(tray)) {}

// Samples add up over calls, since the library reports each benchmark separately. An error in any
// run sets failed_ for good, and main() turns that into exit code 1.
void StartupReporter::ReportRuns(const std::vector<Run>& runs) {
  std::vector<Run> shown;
  for (const Run& run : runs) {
    if (run.error_occurred) failed_ = true;
    // The summary gives the medians and minimums; the mean and deviation of
    // a handful of starts say little.
    if (run.run_type == Run::RT_Aggregate) continue;
    shown.push_back(run);
    // A failed run still reaches the console table with its error, but has to stop before the
    // lookup below creates an entry: the summary takes a missing entry as "no successful run".
    if (run.error_occurred) continue;
    Samples& samples = samples_[run.run_name.function_name];
    // The time comes back in the unit the benchmark was registered with, milliseconds: a manual
    // time of 0.412 s is stored as 412.
    samples.first_paint_ms.push_back(run.GetAdjustedRealTime());
    if (auto start = counter(run, kPageStartCounter)) samples.page_start_ms.push_back(*start);
    if (auto ready = counter(run, kDatabaseReadyCounter)) samples.database_ready_ms.push_back(*ready);
    if (auto pss = counter(run, kPssCounter)) samples.pss_mib.push_back(*pss);
    if (auto pss = counter(run, kTrayPssCounter)) samples.tray_pss_mib.push_back(*pss);
    if (auto overlay = counter(run, kOverlayCounter)) samples.overlay_ms.push_back(*overlay);
    if (auto pss = counter(run, kAfterDictationPssCounter)) samples.after_pss_mib.push_back(*pss);
    if (auto reshow = counter(run, kReshowCounter)) samples.reshow_ms.push_back(*reshow);
    for (const auto& [stage, name] : kStages)
      if (auto ms = counter(run, stage)) samples.stages[stage].push_back(*ms);
  }
  if (!shown.empty()) ConsoleReporter::ReportRuns(shown);
}

void StartupReporter::Finalize() {
  print_summary();
  print_stages();
  print_comparison();
  print_tray();
  ConsoleReporter::Finalize();
}

void StartupReporter::print_summary() {
  std::ostream& out = GetOutputStream();
  out << fmt::format("\n{:<42}{:>20}{:>20}{:>18}{:>22}\n", "median / min", "first paint", "page start", "db ready",
                     "idle PSS");
  // Walks rows_ and not samples_, which keeps the order of registration instead of the map's
  // alphabetical one.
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

void StartupReporter::print_stages() {
  std::ostream& out = GetOutputStream();
  out << fmt::format("\n{:<42}", "first paint by stage (medians)");
  for (const auto& [stage, name] : kStages) out << fmt::format("{:>15}", name);
  out << "\n";
  for (const auto& row : rows_) {
    auto found = samples_.find(row.name);
    if (found == samples_.end()) continue;
    out << fmt::format("{:<42}", row.title);
    for (const auto& [stage, name] : kStages) {
      // A stage with no samples gets an empty list inserted here, which has no median and prints
      // "-".
      const auto mid = median(found->second.stages[stage]);
      out << fmt::format("{:>15}", mid ? fmt::format("{:.0f} ms", *mid) : "-");
    }
    out << "\n";
  }
}

namespace {

// "0.93 (the aim is at most 1.05)"
std::string ratio_against(std::optional<double> mine, std::optional<double> base, double aim) {
  // Without both medians, or with a base that is not positive, there is nothing to divide by.
  // Otherwise 930 against 1000 gives "0.930".
  if (!mine || !base || *base <= 0) return "-";
  return fmt::format("{:.3f} (the aim is at most {:.2f})", *mine / *base, aim);
}

}  // namespace

void StartupReporter::print_comparison() {
  auto subject = samples_.find(subject_);
  auto floor = samples_.find(floor_);
  // Both programs need a successful run; when a benchmark filter leaves one out, the comparison is
  // dropped without a message.
  if (subject == samples_.end() || floor == samples_.end()) return;
  auto title = [this](const std::string& name) {
    auto row = std::ranges::find(rows_, name, &ProgramRow::name);
    return row == rows_.end() ? name : row->title;
  };
  GetOutputStream() << fmt::format(
      "\n{} against {} (medians): first paint {}, idle PSS {}\n", title(subject_), title(floor_),
      ratio_against(median(subject->second.first_paint_ms), median(floor->second.first_paint_ms), 1.05),
      ratio_against(median(subject->second.pss_mib), median(floor->second.pss_mib), 1.10));
}

// Each ratio is taken against this program's own medians, with the window shown or from its cold
// start: 80 MiB in the tray against 200 MiB shown gives 0.400.
void StartupReporter::print_tray() {
  auto tray = samples_.find(tray_);
  if (tray == samples_.end() || tray->second.tray_pss_mib.empty()) return;
  const Samples& samples = tray->second;
  GetOutputStream() << fmt::format(
      "{} (medians / minimums): idle PSS shown {}, in the tray {}, 5 s after a dictation from the tray {}; "
      "a press to the overlay from the tray {}; the window shown again to its first paint {}\n"
      "  in the tray / shown: {}\n  after a dictation / shown: {}\n"
      "  press to the overlay: {}\n  shown again / a cold start's first paint: {}\n",
      tray_, median_and_min(samples.pss_mib, 1, "MiB"), median_and_min(samples.tray_pss_mib, 1, "MiB"),
      median_and_min(samples.after_pss_mib, 1, "MiB"), median_and_min(samples.overlay_ms, 1, "ms"),
      median_and_min(samples.reshow_ms, 0, "ms"),
      ratio_against(median(samples.tray_pss_mib), median(samples.pss_mib), 0.45),
      ratio_against(median(samples.after_pss_mib), median(samples.pss_mib), 0.45),
      median(samples.overlay_ms) ? fmt::format("{:.1f} ms (the aim is at most 25 ms)", *median(samples.overlay_ms)) : "-",
      ratio_against(median(samples.reshow_ms), median(samples.first_paint_ms), 1.2));
}

}  // namespace murmurly::bench
