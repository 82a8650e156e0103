#pragma once
// The console table of every run, then a summary: the median and minimum of
// each measure per program, and how far the application is from the floor.
#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace murmurly::bench {

// Names of the counters a start-up run reports; the first paint is the run's
// (manual) time in milliseconds.
inline constexpr const char* kPageStartCounter = "page_ms";
inline constexpr const char* kDatabaseReadyCounter = "db_ms";
inline constexpr const char* kPssCounter = "pss_MiB";
// The first paint's stages (see startup_bench.cpp).
inline constexpr const char* kProcessStageCounter = "process_ms";
inline constexpr const char* kGtkStageCounter = "gtk_ms";
inline constexpr const char* kWebContextStageCounter = "context_ms";
inline constexpr const char* kPageLoadStageCounter = "load_ms";
inline constexpr const char* kFirstFrameStageCounter = "frame_ms";
// With the main window in the tray: the idle PSS, a press to the overlay,
// the PSS after a dictation from there, and the window shown again.
inline constexpr const char* kTrayPssCounter = "tray_pss_MiB";
inline constexpr const char* kOverlayCounter = "overlay_ms";
inline constexpr const char* kAfterDictationPssCounter = "after_pss_MiB";
inline constexpr const char* kReshowCounter = "reshow_ms";

struct StageSplit {
  double process_ms = 0;
  double gtk_ms = 0;
  double web_context_ms = 0;
  double page_load_ms = 0;
  double first_frame_ms = 0;
};

struct ProgramRow {
  std::string name;   // the benchmark's name
  std::string title;  // shown in the summary
};

class StartupReporter final : public benchmark::ConsoleReporter {
 public:
  // `subject` is compared against `floor`, and `tray` (the subject run into
  // the tray) against both; all are benchmark names.
  StartupReporter(OutputOptions options, std::vector<ProgramRow> rows, std::string subject, std::string floor,
                  std::string tray);

  void ReportRuns(const std::vector<Run>& runs) override;
  void Finalize() override;
  bool failed() const { return failed_; }

 private:
  struct Samples {
    std::vector<double> first_paint_ms;
    std::vector<double> page_start_ms;
    std::vector<double> database_ready_ms;
    std::vector<double> pss_mib;
    std::vector<double> tray_pss_mib;
    std::vector<double> overlay_ms;
    std::vector<double> after_pss_mib;
    std::vector<double> reshow_ms;
    std::map<std::string, std::vector<double>> stages;
  };

  void print_summary();
  void print_stages();
  void print_comparison();
  void print_tray();

  std::vector<ProgramRow> rows_;
  std::string subject_;
  std::string floor_;
  std::string tray_;
  std::map<std::string, Samples> samples_;
  bool failed_ = false;
};

}  // namespace murmurly::bench
