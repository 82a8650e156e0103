// How fast the desktop application starts and how much memory it holds when
// idle, next to its floor: a bare WebKitGTK program with the same windows
// (bare_webkit.cpp), once lean (no accelerated compositing, as the
// application) and once with WebKit's defaults. Every repetition starts the
// program in a fresh home and measures
//   first paint  process start -> the main page's first contentful paint, as
//                the page's own paint timing reports it (first_paint.js),
//                asked through the test control socket both programs serve
//   page start   process start -> the main page's navigation start: all
//                that happens before the page has a say (the program's own
//                start, launching the web processes)
//   stages       the first paint split where the program reports its steps
//                (the test control's "timings"): process start (-> the
//                program's own code runs), GTK (-> the display is open), web
//                context (-> it exists), page load (-> the page's navigation
//                starts: the web view, the web process), first frame (->
//                the first contentful paint)
//   db ready     process start -> the last write of the database set-up (the
//                application only; see database_written_at)
//   idle PSS     proportional set size of the program and every process it
//                started, once the page and the overlay are ready and 3 s
//                have passed
// The first paint is the run's time; the others are counters.
//
// "app_tray" is the application with the cloud engine (no model in memory)
// and a tray on the desktop (the tests' stand-in panel): after its idle PSS
// shown, its main window is closed into the tray and it measures
//   tray PSS     the same sum once the window has gone and 3 s have passed
//   overlay      a press through the bus door -> the overlay on screen, with
//                the window in the tray
//   after PSS    the sum 5 s after a dictation from the tray (2 s held
//                through the bus door, nothing said) has ended
//   re-show      the bus door's ShowWindow -> the new page's first
//                contentful paint
//
// Needs a display: run bench/startup/run.sh inside scripts/with-test-env.sh.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "app_process.h"
#include "control_client.h"
#include "platform/paths.h"
#include "process_memory.h"
#include "stand_in_tray.h"
#include "startup_report.h"
#include "store/db.h"
#include "store/settings.h"
#include "x11_probe.h"

namespace murmurly::bench {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Generous: on a loaded two-core machine a start can take many seconds, and a
// slow start is a result, not an error.
constexpr auto kPatience = 120s;
constexpr auto kIdle = 3s;

struct Program {
  std::string name;
  std::string title;
  fs::path executable;
  std::vector<std::string> arguments;
  bool opens_database = false;
  bool to_tray = false;
};

const std::vector<Program>& programs() {
  static const std::vector<Program> all = {
      {"app", "Murmurly", MURMURLY_APP_BINARY, {}, true},
      // Its database is made before the start (the settings of the cloud engine).
      {"app_tray", "Murmurly, cloud engine, then in the tray", MURMURLY_APP_BINARY, {}, false, true},
      {"floor_lean", "floor: one web process, no compositing", MURMURLY_FLOOR_BINARY, {"--lean"}, false},
      {"floor_defaults", "floor: WebKit defaults", MURMURLY_FLOOR_BINARY, {}, false},
  };
  return all;
}

struct StartupSample {
  double first_paint_ms = 0;
  double page_start_ms = 0;
  StageSplit stages;
  std::optional<double> database_ready_ms;
  ProcessTreeMemory memory;
  std::optional<ProcessTreeMemory> tray_memory;
  std::optional<ProcessTreeMemory> after_dictation_memory;
  std::optional<double> overlay_ms;
  std::optional<double> reshow_ms;
};

double epoch_ms(std::chrono::system_clock::time_point time) {
  return std::chrono::duration<double, std::milli>(time.time_since_epoch()).count();
}

Result<std::string> read_text(const fs::path& path) {
  std::ifstream in(path);
  if (!in) return fail(fmt::format("cannot read {}", path.string()));
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The test control runs a script as the body of an async function.
Result<std::string> first_paint_request() {
  const auto function = TRY(read_text(MURMURLY_FIRST_PAINT_SCRIPT));
  return fmt::format("return ({})();", function);
}

// The database opens in the background from the first line of main(), long
// before any page exists, so asking through the page would time the page.
// Instead this reads the kernel's timestamp of the file's last write: the final
// commit of the schema set-up, after which only its sync, the journal's removal
// and handing out the pool follow (a few ms). It needs no help from the
// application, and how late this process gets round to looking does not
// matter. The timestamp's granularity is one clock tick (4 ms at 250 Hz).
Result<double> database_written_at(const testing::AppHome& home) {
  const fs::path database = home.config_home() / platform::kAppIdentifier / kDatabaseFileName;
  struct stat status {};
  if (::stat(database.c_str(), &status) != 0) {
    return fail(fmt::format("the application created no database at {}: {}", database.string(), std::strerror(errno)));
  }
  return static_cast<double>(status.st_mtim.tv_sec) * 1e3 + static_cast<double>(status.st_mtim.tv_nsec) / 1e6;
}

// The last lines of a program's output, to show with an error.
std::string tail_of(std::string text, std::size_t lines) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  std::size_t start = text.size();
  for (; lines > 0; --lines) {
    const auto newline = start == 0 ? std::string::npos : text.rfind('\n', start - 1);
    if (newline == std::string::npos) return text;
    start = newline;
  }
  return text.substr(start + 1);
}

std::optional<double> number_member(const Json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

// The settings of a user of the cloud engine, stored before the start.
Status use_cloud_engine(const testing::AppHome& home) {
  Db db;
  TRY(db.init(home.config_home() / platform::kAppIdentifier));
  Settings settings;
  settings.engine = "cloud";
  return settings::save(*TRY(db.pool()), settings);
}

Status call_door(const char* method) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  GVariant* reply = bus ? g_dbus_connection_call_sync(bus, "dev.murmurly.app", "/dev/murmurly/app", "dev.murmurly.App1",
                                                      method, nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 30000, nullptr,
                                                      &error)
                        : nullptr;
  if (bus) g_object_unref(bus);
  if (reply) {
    g_variant_unref(reply);
    return {};
  }
  std::string text = fmt::format("{}: {}", method, error ? error->message : "no session bus");
  if (error) g_error_free(error);
  return fail(text);
}

// From a press through the bus door to the overlay on the display, as the X
// server sees it.
Result<double> overlay_after_press() {
  auto x11 = TRY(testing::X11Probe::open());
  const auto pressed = std::chrono::steady_clock::now();
  TRY(call_door("Press"));
  // Looked at every 2 ms: the measure is the overlay's, not the polling's.
  bool shown = false;
  while (!shown && std::chrono::steady_clock::now() - pressed < 10s) {
    shown = x11.any_viewable_titled("Murmurly Capture");
    if (!shown) std::this_thread::sleep_for(2ms);
  }
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - pressed).count();
  TRY(call_door("Cancel"));
  if (!shown) return fail("the overlay did not show after a press");
  return ms;
}

std::string dictation_state(testing::ControlClient& client) {
  auto answer = client.invoke("get_dictation_state");
  return answer ? answer->value("value", std::string()) : std::string();
}

// A dictation from the tray as a key bound to murmurly-ctl makes it: held
// for 2 s through the bus door, nothing said (it ends on the silence).
Status dictate_from_tray(testing::ControlClient& client) {
  TRY(call_door("Press"));
  std::this_thread::sleep_for(2s);
  TRY(call_door("Release"));
  const bool ended = testing::X11Probe::eventually(
      [&] {
        const auto state = dictation_state(client);
        return state == "idle" || state == "error";
      },
      30s);
  if (!ended) return fail(fmt::format("the dictation from the tray did not end: {}", dictation_state(client)));
  return {};
}

// From the bus door's ShowWindow to the new page's first contentful paint.
Result<double> reshow_to_first_paint(testing::ControlClient& client, const std::string& first_paint_script) {
  const double asked_ms = epoch_ms(std::chrono::system_clock::now());
  TRY(call_door("ShowWindow"));
  const bool built = testing::X11Probe::eventually(
      [&] {
        auto state = client.window_state("main");
        return state && state->value("exists", false);
      },
      kPatience);
  if (!built) return fail("the main window did not come back");
  TRY(client.wait_loaded("main"));
  const Json timing = TRY(client.eval("main", first_paint_script));
  const auto painted = number_member(timing, "firstContentfulPaint");
  if (!painted) return fail(fmt::format("the re-shown page reported no paint timing: {}", json::dump(timing)));
  return *painted - asked_ms;
}

// Closes the main window into the tray, waits until it has gone and the
// application has been idle, and measures again; then a press, a dictation
// and the window coming back.
Status observe_in_tray(testing::ControlClient& client, testing::AppProcess& process, StartupSample& sample,
                       const std::string& first_paint_script) {
  // The page may be gone before the script's answer could come back.
  (void)client.eval("main",
                    "window.webkit.messageHandlers.murmurly.postMessage("
                    "JSON.stringify({id: 1, shell: 'window.close', args: {}})); return null;");
  const bool gone = testing::X11Probe::eventually(
      [&] {
        auto state = client.window_state("main");
        return state && !state->value("exists", true);
      },
      kPatience);
  if (!gone) return fail("the main window did not go to the tray");
  std::this_thread::sleep_for(kIdle);
  if (!process.running()) return fail("the application ended instead of going to the tray");
  sample.tray_memory = TRY(process_tree_memory(process.pid()));
  sample.overlay_ms = TRY(overlay_after_press());
  TRY(dictate_from_tray(client));
  std::this_thread::sleep_for(5s);
  sample.after_dictation_memory = TRY(process_tree_memory(process.pid()));
  sample.reshow_ms = TRY(reshow_to_first_paint(client, first_paint_script));
  return {};
}

// The program's stages, from the times its test control reports.
StageSplit stage_split(const Json& times, double started_ms, double page_start_ms, double first_paint_ms) {
  auto at = [&](const char* key) { return number_member(times, key).value_or(started_ms) - started_ms; };
  StageSplit split;
  split.process_ms = at("shell");
  split.gtk_ms = at("display") - at("shell");
  split.web_context_ms = at("webContext") - at("display");
  split.page_load_ms = page_start_ms - at("webContext");
  split.first_frame_ms = first_paint_ms - page_start_ms;
  return split;
}

Result<StartupSample> observe(const Program& program, const testing::AppHome& home, testing::AppProcess& process,
                              double started_ms, const std::string& first_paint_script) {
  auto client = TRY(testing::ControlClient::connect(home.control_socket(), kPatience));
  client.set_timeout(kPatience);
  TRY(client.wait_loaded("main"));
  const Json timing = TRY(client.eval("main", first_paint_script));
  const auto page_start = number_member(timing, "navigationStart");
  const auto painted = number_member(timing, "firstContentfulPaint");
  if (!page_start || !painted) return fail(fmt::format("the page reported no paint timing: {}", json::dump(timing)));
  TRY(client.wait_loaded("overlay"));

  StartupSample sample;
  sample.first_paint_ms = *painted - started_ms;
  sample.page_start_ms = *page_start - started_ms;
  sample.stages = stage_split(TRY(client.timings()), started_ms, sample.page_start_ms, sample.first_paint_ms);
  std::this_thread::sleep_for(kIdle);
  if (!process.running()) return fail(fmt::format("{} exited while idle", program.name));
  sample.memory = TRY(process_tree_memory(process.pid()));
  if (program.opens_database) sample.database_ready_ms = TRY(database_written_at(home)) - started_ms;
  if (program.to_tray) TRY(observe_in_tray(client, process, sample, first_paint_script));
  return sample;
}

Result<StartupSample> measure_start(const Program& program, const std::string& first_paint_script) {
  if (!fs::exists(program.executable)) return fail(fmt::format("{} is not built", program.executable.string()));
  auto home = TRY(testing::AppHome::create("startup-bench"));
  std::unique_ptr<testing::StandInTray> tray;
  if (program.to_tray) {
    TRY(use_cloud_engine(home));
    tray = TRY(testing::StandInTray::start(MURMURLY_STAND_IN_TRAY, home.root() / "tray.log", /*with_host=*/true));
  }
  const testing::Launch launch{.executable = program.executable,
                               .arguments = program.arguments,
                               .environment = home.environment(),
                               .unset = {},
                               .log_file = home.log_file()};
  const double started_ms = epoch_ms(std::chrono::system_clock::now());
  auto process = TRY(testing::AppProcess::start(launch));
  auto sample = observe(program, home, process, started_ms, first_paint_script);
  if (!sample) {
    return fail(fmt::format("{}: {}\n--- its output:\n{}", program.name, sample.error(), tail_of(process.log(), 20)));
  }
  return sample;
}

Status check_display() {
  const char* display = std::getenv("DISPLAY");
  if (display && *display) return {};
  return fail("no display: run this inside scripts/with-test-env.sh (see bench/startup/run.sh)");
}

void run_start(benchmark::State& state, const Program& program) {
  auto display = check_display();
  auto script = first_paint_request();
  if (!display || !script) {
    state.SkipWithError((display ? script.error() : display.error()).c_str());
    return;
  }
  for (auto _ : state) {
    auto sample = measure_start(program, *script);
    if (!sample) {
      state.SkipWithError(sample.error().c_str());
      break;
    }
    state.SetIterationTime(sample->first_paint_ms / 1e3);
    state.counters[kPageStartCounter] = sample->page_start_ms;
    state.counters[kProcessStageCounter] = sample->stages.process_ms;
    state.counters[kGtkStageCounter] = sample->stages.gtk_ms;
    state.counters[kWebContextStageCounter] = sample->stages.web_context_ms;
    state.counters[kPageLoadStageCounter] = sample->stages.page_load_ms;
    state.counters[kFirstFrameStageCounter] = sample->stages.first_frame_ms;
    if (sample->database_ready_ms) state.counters[kDatabaseReadyCounter] = *sample->database_ready_ms;
    state.counters[kPssCounter] = sample->memory.pss_mib;
    std::string label = describe_processes(sample->memory.processes);
    if (sample->tray_memory) {
      state.counters[kTrayPssCounter] = sample->tray_memory->pss_mib;
      state.counters[kOverlayCounter] = *sample->overlay_ms;
      state.counters[kAfterDictationPssCounter] = sample->after_dictation_memory->pss_mib;
      state.counters[kReshowCounter] = *sample->reshow_ms;
      label += "; shown: " + describe_memory(sample->memory) + "; in the tray: " + describe_memory(*sample->tray_memory) +
               "; after a dictation: " + describe_memory(*sample->after_dictation_memory);
    }
    state.SetLabel(label);
  }
}

void register_programs() {
  for (const Program& program : programs()) {
    // One start per repetition: --benchmark_repetitions sets how many.
    benchmark::RegisterBenchmark(program.name.c_str(), run_start, program)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  }
}

}  // namespace
}  // namespace murmurly::bench

int main(int argc, char** argv) {
  using namespace murmurly::bench;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  register_programs();
  std::vector<ProgramRow> rows;
  for (const auto& program : programs()) rows.push_back({program.name, program.title});
  const auto colour =
      ::isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_ColorTabular : benchmark::ConsoleReporter::OO_Tabular;
  StartupReporter reporter(colour, std::move(rows), "app", "floor_lean", "app_tray");
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return reporter.failed() ? 1 : 0;
}
