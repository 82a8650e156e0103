#pragma once
// What a long run of dictations does, dictation by dictation: which kind each
// one is, what happens between them, when the figures are taken, and the
// goals the figures are held to.
#include <optional>
#include <string>
#include <vector>

namespace murmurly::bench {

enum class DictationKind {
  local,          // the generated model, typed into the test window
  cloud,          // the loopback cloud service
  cancelled,      // pressed, then thrown away
  missing_model,  // the settings name a model that is not on disk
  cloud_error,    // the cloud service answers 500
};

const char* kind_name(DictationKind kind);
bool should_finish(DictationKind kind);

// What happens after a dictation, before the next one.
struct Interlude {
  bool hide_window = false;
  bool show_window = false;
  bool download_model = false;
  bool edit_dictionary = false;
  bool report = false;
};

class SoakPlan {
 public:
  // `dictations` in all; figures every `report_every` (0: a fifth of the
  // run, at most 100, at least 1).
  explicit SoakPlan(int dictations, int report_every = 0);

  int dictations() const { return dictations_; }
  int report_every() const { return report_every_; }
  // Dictations are numbered from 1.
  DictationKind kind(int number) const;
  Interlude after(int number) const;

 private:
  int dictations_;
  int report_every_;
};

// One set of figures, taken after `dictation`.
struct Checkpoint {
  int dictation = 0;
  double pss_mib = 0;  // the application and every process it started
  double app_pss_mib = 0;
  // The part of it that is the processes' own anonymous memory (heap,
  // stacks): what a leak grows, and what other programs mapping the same
  // libraries do not move.
  double anonymous_mib = 0;
  int descriptors = 0;  // of the application's own process
  int threads = 0;
  double database_kib = 0;
  std::optional<double> release_to_text_median_ms;  // of the dictations since the last checkpoint
};

struct Goal {
  std::string name;
  std::string measured;
  std::string aim;
  bool met = false;
};

// From the first checkpoint (the reference) to the last: memory grows by at
// most 4 MiB, descriptors and threads not at all, and the median from the
// release to the text is at most 1.05 times the first one's.
std::vector<Goal> judge(const std::vector<Checkpoint>& checkpoints);

double median(std::vector<double> values);

}  // namespace murmurly::bench
