#include "soak_plan.h"

#include <algorithm>

#include <fmt/format.h>

namespace murmurly::bench {
namespace {

constexpr double kPssGrowthMib = 4.0;
constexpr double kMedianRatio = 1.05;

}  // namespace

const char* kind_name(DictationKind kind) {
  switch (kind) {
    case DictationKind::local: return "local";
    case DictationKind::cloud: return "cloud";
    case DictationKind::cancelled: return "cancelled";
    case DictationKind::missing_model: return "missing model";
    case DictationKind::cloud_error: return "cloud error";
  }
  return "?";
}

bool should_finish(DictationKind kind) { return kind == DictationKind::local || kind == DictationKind::cloud; }

SoakPlan::SoakPlan(int dictations, int report_every) : dictations_(std::max(dictations, 1)) {
  report_every_ = report_every > 0 ? report_every : std::clamp(dictations_ / 5, 1, 100);
}

// In every fifty: one failing for a missing model, one failing at the cloud
// service; in every ten: one cancelled and two by the cloud engine, the rest
// local. The failures come early in each fifty, so that the first stretch of
// even a short run, the reference, has met every kind (a kind met late would
// count its first use, such as a descriptor opened once, as growth).
DictationKind SoakPlan::kind(int number) const {
  if (number % 50 == 2) return DictationKind::missing_model;
  if (number % 50 == 4) return DictationKind::cloud_error;
  if (number % 10 == 5) return DictationKind::cancelled;
  if (number % 10 == 7 || number % 10 == 8) return DictationKind::cloud;
  return DictationKind::local;
}

// Within each stretch between two checkpoints: a download at three tenths,
// a dictionary edit at four, the window to the tray at a half and back at
// eight tenths. Every checkpoint thus finds the window shown.
Interlude SoakPlan::after(int number) const {
  const int at = number % report_every_;
  auto tenth = [&](int tenths) { return report_every_ >= 10 && at == report_every_ * tenths / 10; };
  Interlude interlude;
  interlude.download_model = tenth(3);
  interlude.edit_dictionary = tenth(4);
  interlude.hide_window = tenth(5);
  interlude.show_window = tenth(8);
  interlude.report = at == 0 || number == dictations_;
  return interlude;
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::ranges::sort(values);
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

std::vector<Goal> judge(const std::vector<Checkpoint>& checkpoints) {
  std::vector<Goal> goals;
  if (checkpoints.size() < 2) return goals;
  const Checkpoint& first = checkpoints.front();
  const Checkpoint& last = checkpoints.back();
  const std::string span = fmt::format("{} -> {}", first.dictation, last.dictation);

  const double growth = last.pss_mib - first.pss_mib;
  goals.push_back({"PSS growth", fmt::format("{:+.1f} MiB ({:.1f} -> {:.1f}, {})", growth, first.pss_mib, last.pss_mib, span),
                   fmt::format("<= {:.0f} MiB", kPssGrowthMib), growth <= kPssGrowthMib});
  const double anonymous = last.anonymous_mib - first.anonymous_mib;
  goals.push_back({"anonymous PSS growth",
                   fmt::format("{:+.1f} MiB ({:.1f} -> {:.1f})", anonymous, first.anonymous_mib, last.anonymous_mib),
                   fmt::format("<= {:.0f} MiB", kPssGrowthMib), anonymous <= kPssGrowthMib});
  goals.push_back({"descriptors", fmt::format("{} -> {}", first.descriptors, last.descriptors), "no growth",
                   last.descriptors <= first.descriptors});
  goals.push_back({"threads", fmt::format("{} -> {}", first.threads, last.threads), "no growth",
                   last.threads <= first.threads});
  if (first.release_to_text_median_ms && last.release_to_text_median_ms) {
    const double ratio = *last.release_to_text_median_ms / *first.release_to_text_median_ms;
    goals.push_back({"release -> text median",
                     fmt::format("{:.0f} ms -> {:.0f} ms, x{:.3f}", *first.release_to_text_median_ms,
                                 *last.release_to_text_median_ms, ratio),
                     fmt::format("<= x{:.2f}", kMedianRatio), ratio <= kMedianRatio});
  } else {
    goals.push_back({"release -> text median", "no finished dictation in the first or last stretch",
                     fmt::format("<= x{:.2f}", kMedianRatio), false});
  }
  return goals;
}

}  // namespace murmurly::bench
