// A long run of the desktop application, as a user's day of dictations is:
// the real program on the test desktop, driven through murmurly-ctl press,
// release and cancel with espeak-ng speech on the virtual microphone, typing
// into a test window. Mostly the local engine with a generated model, a
// share by the cloud engine against a loopback stand-in, some cancelled,
// some failing on purpose (a model that is not on disk, the cloud service
// answering 500); between them the main window goes to the tray and comes
// back, a model is downloaded from a loopback host and deleted again, and
// the dictionary is edited (soak_plan.cpp says when).
//
// At every checkpoint (every 100 dictations; a fifth of a short run) it
// sends the window to the tray, lets the application settle there as it
// waits most of a user's day (no dictation, no web processes, its free heap
// handed back) and prints, taken in that one state, the PSS of each process, the application's open descriptors and
// threads, the database's size and the median time from the release to the
// text in the window. At the end it checks that every finished dictation is
// in the history once with its text, that nothing failed that should not
// have, and that the application logged no error it was not made to; and
// prints the goals against the first checkpoint, which is the reference.
//
//   scripts/with-test-env.sh build/bench/bin/soak_bench [--dictations N] [--report-every N]
//
// MURMURLY_SOAK_DICTATIONS sets N too (default 1000).
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "account/mock_hollowpeak.h"
#include "fixtures/desktop_input.h"
#include "fixtures/http_server.h"
#include "fixtures/model_digests.h"
#include "fixtures/subprocess.h"
#include "process_counts.h"
#include "running_app.h"
#include "soak_plan.h"
#include "stand_in_tray.h"
#include "startup/process_memory.h"
#include "store/db.h"
#include "store/settings.h"
#include "test_model/test_model.h"
#include "x11_probe.h"

namespace murmurly::bench {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::X11Probe;

constexpr int kDefaultDictations = 1000;
constexpr const char* kShortcut = "Ctrl+Shift+K";
constexpr const char* kModel = "ggml-tiny.en";
constexpr const char* kMissingModel = "ggml-small.en";
constexpr const char* kDownloadedModel = "ggml-base.en";
// Whatever it hears, the generated model says this; the dictionary turns
// "quick" into "swift".
constexpr const char* kModelPhrase = " the quick brown fox jumps";
constexpr const char* kLocalText = "the swift brown fox jumps";
constexpr const char* kTranscribePath = "/v1/voice/transcribe";
constexpr const char* kApiKey = "soak-bench-key";
// Short, so that a run of 50 stays within a few minutes.
constexpr const char* kSpeech = "Testing one two three.";
// What the provoked failures say (a part of their texts).
constexpr const char* kMissingModelError = "is not downloaded";
constexpr const char* kCloudError = "HTTP 500";
// The application hands its free heap back to the system 2 s after each
// dictation and after the window went to the tray, and the idle threads of
// its task pools end 10 s after their last task; figures are taken once both
// have happened, so that the thread count does not move with how many
// threads the last dictations happened to need.
constexpr auto kSettle = 12s;

struct Outcome {
  DictationKind kind = DictationKind::local;
  std::string state;  // the capture's last state: "complete", "error", "cancelled"
  std::string text;
  std::string error;
  std::string typed;
  std::optional<double> release_to_text_ms;
};

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

Status ctl(const std::string& verb) {
  auto result = testing::run_process({MURMURLY_CTL, verb}, {});
  if (result.exit_code != 0) return fail(fmt::format("murmurly-ctl {} exited {}: {}", verb, result.exit_code, result.err));
  return {};
}

// Serves one catalog model's file, as the model host does.
class ModelHost {
 public:
  explicit ModelHost(std::string body)
      : body_(std::move(body)),
        server_([this](const testing::HttpRequest& request, testing::HttpConnection& connection) {
          if (request.target != fmt::format("/{}.bin", kDownloadedModel)) return connection.respond(404, "no such model");
          connection.serve_file(request, body_);
        }) {}
  std::string base_url() const { return server_.base_url(); }
  std::size_t served() const { return server_.requests().size(); }

 private:
  std::string body_;
  testing::HttpServer server_;  // last: stopped before what its handler uses
};

// The application, what it talks to, and the window dictated into.
class Soak {
 public:
  static Result<std::unique_ptr<Soak>> start() {
    auto soak = std::unique_ptr<Soak>(new Soak(TRY(testing::AppHome::create("soak"))));
    TRY(soak->set_up());
    return soak;
  }

  ~Soak() {
    // The keyring belongs to the whole test session.
    if (app_ && app_->process().running()) (void)core("clear_api_key");
  }

  Result<Outcome> dictate(int number, DictationKind kind);
  Status between(int number, const Interlude& interlude);
  Result<Checkpoint> checkpoint(int dictation, const std::vector<double>& release_to_text);
  Status check_history(const std::vector<Outcome>& outcomes);
  Status fresh_window(int dictation);
  std::vector<std::string> unprovoked_errors();

 private:
  explicit Soak(testing::AppHome home) : home_(std::move(home)) {}
  Status set_up();
  Result<Json> core(std::string_view command, const Json& args = Json::object());
  Status use_engine(DictationKind kind);
  Result<std::optional<Json>> capture_event(std::initializer_list<std::string_view> states);
  Result<Json> await_capture(std::initializer_list<std::string_view> states, std::chrono::milliseconds patience);
  Status speak() {
    auto played = testing::run_process({"/usr/bin/env", "paplay", "--device=murmurly_test_sink", speech_.string()}, {});
    if (played.exit_code != 0) return fail("paplay failed: " + played.err);
    return {};
  }
  Status hide_window();
  Status show_window();
  Status await_web_processes_gone();
  Status download_and_delete_model();
  Status edit_dictionary(int number);
  fs::path config_dir() const { return home_.config_home() / "dev.murmurly.app"; }

  testing::AppHome home_;
  std::unique_ptr<testing::MockHollowpeak> cloud_;
  std::unique_ptr<ModelHost> models_;
  std::unique_ptr<testing::StandInTray> tray_;
  std::unique_ptr<testing::RunningApp> app_;
  std::unique_ptr<testing::TypingWindow> window_;
  fs::path speech_;
  std::int64_t last_event_ = 0;
  std::string engine_;
  std::string local_model_;
  std::string edited_entry_id_;
  std::size_t downloads_ = 0;
  bool window_shown_ = true;
};

Result<Json> Soak::core(std::string_view command, const Json& args) {
  auto answer = TRY(app_->call_core(command, args));
  if (answer.value("ok", false) != true) {
    return fail(fmt::format("{} failed: {}", command, json::dump(answer.value("value", Json()))));
  }
  return answer.value("value", Json());
}

Status Soak::set_up() {
  const fs::path models = config_dir() / "models";
  fs::create_directories(models);
  tools::TestModelSpec spoken;
  spoken.phrase = kModelPhrase;
  TRY(tools::write_test_model(models / (std::string(kModel) + ".bin"), spoken));
  const fs::path served = home_.root() / "served.bin";
  TRY(tools::write_test_model(served, tools::TestModelSpec{}));
  models_ = std::make_unique<ModelHost>(read_file(served));
  const fs::path checksums = home_.root() / "SHA1SUMS";
  testing::write_checksums(checksums, {{kDownloadedModel, read_file(served)}});

  // The shortcut is chosen before the start: the default one belongs to
  // the test desktop's window manager.
  {
    Db db;
    TRY(db.init(config_dir()));
    Settings settings;
    settings.engine = "local";
    settings.local_model = kModel;
    settings.hotkey_binding = kShortcut;
    settings.hotkey_mode = "ptt";
    auto pool = TRY(db.pool());
    TRY(settings::save(*pool, settings));
  }

  cloud_ = std::make_unique<testing::MockHollowpeak>();
  tray_ = TRY(testing::StandInTray::start(MURMURLY_STAND_IN_TRAY, home_.root() / "tray.log", /*with_host=*/true));
  app_ = TRY(testing::RunningApp::start(MURMURLY_APP, home_,
                                        {{"HOLLOWPEAK_API_BASE", cloud_->base_url()},
                                         {"MURMURLY_MODEL_BASE", models_->base_url()},
                                         {"MURMURLY_MODEL_CHECKSUMS", checksums.string()}}));
  // Commands that need the database fail until start-up has opened it.
  Result<Json> settings = fail("never asked");
  X11Probe::eventually([&] { return (settings = core("get_settings")).has_value(); }, 30s);
  TRY(settings);
  TRY(core("set_api_key", Json{{"apiKey", kApiKey}}));
  for (const auto& [spoken_word, replacement] : {std::pair{"quick", "swift"}, std::pair{"lazy", "idle"}}) {
    Json entry{{"id", ""},           {"spoken", spoken_word}, {"replacement", replacement},
               {"caseSensitive", false}, {"enabled", true},       {"updatedAt", ""}};
    TRY(core("upsert_entry", Json{{"entry", entry}}));
  }
  for (const auto& entry : TRY(core("list_entries")))
    if (entry.value("spoken", std::string()) == "lazy") edited_entry_id_ = entry.value("id", std::string());
  if (edited_entry_id_.empty()) return fail("the dictionary entry just added is not listed");
  TRY(use_engine(DictationKind::local));

  speech_ = home_.root() / "speech.wav";
  auto prepared = testing::run_process(
      {"/usr/bin/env", "bash", std::string(MURMURLY_SOURCE_DIR) + "/scripts/play-speech.sh", "--keep", speech_.string(), kSpeech}, {});
  if (prepared.exit_code != 0) return fail("play-speech.sh failed: " + prepared.err);

  TRY(fresh_window(0));
  last_event_ = TRY(app_->control().events_after(0)).last;
  return {};
}

// The engine and model a dictation of this kind needs, saved only when they
// change (as a user switching engines would).
Status Soak::use_engine(DictationKind kind) {
  const bool cloud = kind == DictationKind::cloud || kind == DictationKind::cloud_error;
  const std::string engine = cloud ? "cloud" : "local";
  const std::string model = kind == DictationKind::missing_model ? kMissingModel : kModel;
  if (engine == engine_ && model == local_model_) return {};
  Json settings = TRY(core("get_settings"));
  settings["engine"] = engine;
  settings["localModel"] = model;
  settings["cloudLanguage"] = "auto";
  settings["autoInject"] = true;
  TRY(core("update_settings", Json{{"settings", settings}}));
  engine_ = engine;
  local_model_ = model;
  return {};
}

// The first "capture" event in one of `states` since the last one taken.
Result<std::optional<Json>> Soak::capture_event(std::initializer_list<std::string_view> states) {
  auto events = TRY(app_->control().events_after(last_event_));
  for (const auto& event : events.list) {
    last_event_ = std::max(last_event_, event.value("seq", std::int64_t{0}));
    if (event.value("name", std::string()) != "capture") continue;
    const Json payload = event.value("payload", Json());
    const std::string state = payload.value("state", std::string());
    for (auto wanted : states)
      if (state == wanted) return std::optional<Json>(payload);
  }
  return std::optional<Json>();
}

Result<Json> Soak::await_capture(std::initializer_list<std::string_view> states, std::chrono::milliseconds patience) {
  const auto deadline = Clock::now() + patience;
  while (Clock::now() < deadline) {
    if (auto payload = TRY(capture_event(states))) return *payload;
    std::this_thread::sleep_for(10ms);
  }
  return fail(fmt::format("no capture event came within {} s", patience.count() / 1000));
}

std::string text_member(const Json& payload, const char* key) {
  const Json value = payload.value(key, Json());
  return value.is_string() ? value.get<std::string>() : std::string();
}

Result<Outcome> Soak::dictate(int number, DictationKind kind) {
  TRY(use_engine(kind));
  if (kind == DictationKind::cloud) {
    const Json reply{{"text", fmt::format("Soak dictation {}", number)}, {"language", "en"}, {"duration_ms", 1500}};
    cloud_->answer(kTranscribePath, {200, json::dump(reply)});
  } else if (kind == DictationKind::cloud_error) {
    cloud_->answer(kTranscribePath, {500, R"({"error":"the service fails on purpose"})"});
  }
  Outcome outcome;
  outcome.kind = kind;
  const std::string before = window_->text();

  TRY(ctl("press"));
  Json started = TRY(await_capture({"recording", "error"}, 30s));
  if (text_member(started, "state") == "error") {
    outcome.state = "error";
    outcome.error = text_member(started, "error");
    return outcome;
  }
  if (kind == DictationKind::cancelled) {
    std::this_thread::sleep_for(300ms);
    TRY(ctl("cancel"));
    outcome.state = text_member(TRY(await_capture({"cancelled", "complete", "error"}, 30s)), "state");
    return outcome;
  }
  TRY(speak());
  const auto released = Clock::now();
  TRY(ctl("release"));

  // The window is looked at every 2 ms, the application's events now and
  // then: the text's arrival is the measure, not the polling.
  // The window shows the text a little after the application has announced
  // the end (the typed keys still travel through the X server), so it is
  // watched until then too.
  const std::string wanted = kind == DictationKind::local ? kLocalText : fmt::format("Soak dictation {}", number);
  std::optional<Json> ended;
  for (int round = 0; Clock::now() - released < 120s; ++round) {
    const std::string now = window_->text();
    if (!outcome.release_to_text_ms && now.size() > before.size() && now.substr(before.size()).ends_with(wanted)) {
      outcome.release_to_text_ms = ms_between(released, Clock::now());
      outcome.typed = now.substr(before.size());
    }
    if (!ended && round % 25 == 0) ended = TRY(capture_event({"complete", "error"}));
    const bool typing_over = outcome.release_to_text_ms || !should_finish(kind) ||
                             (ended && text_member(*ended, "state") != "complete");
    if (ended && (typing_over || Clock::now() - released > 60s)) break;
    if (outcome.release_to_text_ms && !ended) std::this_thread::sleep_for(10ms);
    else std::this_thread::sleep_for(2ms);
  }
  if (!ended) return fail(fmt::format("dictation {} did not end within 2 minutes of the release", number));
  outcome.state = text_member(*ended, "state");
  outcome.text = text_member(*ended, "text");
  outcome.error = text_member(*ended, "error");
  if (outcome.state == "complete" && outcome.typed.empty()) {
    const std::string now = window_->text();
    outcome.typed = now.substr(std::min(before.size(), now.size()));
  }
  return outcome;
}

Status Soak::hide_window() {
  // The page may be gone before the script's answer could come back.
  (void)app_->control().eval("main",
                             "window.webkit.messageHandlers.murmurly.postMessage("
                             "JSON.stringify({id: 1, shell: 'window.close', args: {}})); return null;");
  const bool gone = X11Probe::eventually(
      [&] {
        auto state = app_->window_state("main");
        return state && !state->value("exists", true);
      },
      60s);
  if (!gone) return fail("the main window did not go to the tray");
  if (!app_->process().running()) return fail("the application ended instead of going to the tray");
  window_shown_ = false;
  return {};
}

// The web context goes with the window; its processes end a little later.
Status Soak::await_web_processes_gone() {
  const pid_t app = app_->process().pid();
  const bool alone = X11Probe::eventually(
      [&] {
        auto memory = process_tree_memory(app);
        return memory && memory->pids.size() == 1;
      },
      30s);
  if (!alone) return fail("the web processes did not end with the window in the tray");
  return {};
}

Status Soak::show_window() {
  TRY(ctl("show"));
  const bool built = X11Probe::eventually(
      [&] {
        auto state = app_->window_state("main");
        return state && state->value("exists", false);
      },
      60s);
  if (!built) return fail("the main window did not come back from the tray");
  window_shown_ = true;
  TRY(app_->control().wait_loaded("main"));
  // The window shown takes the focus; the user goes back to their work.
  auto x11 = TRY(X11Probe::open());
  const bool focused = X11Probe::eventually(
      [&] {
        testing::x11_window_place().activate(window_->title());
        const auto active = x11.active_window();
        return active && std::ranges::count(x11.windows_titled(window_->title()), *active) > 0;
      },
      15s);
  if (!focused) return fail("the test window did not get the focus back");
  return {};
}

Status Soak::download_and_delete_model() {
  TRY(core("download_model", Json{{"name", kDownloadedModel}}));
  if (!fs::exists(config_dir() / "models" / (std::string(kDownloadedModel) + ".bin"))) {
    return fail("the downloaded model is not on disk");
  }
  ++downloads_;
  TRY(core("delete_model", Json{{"name", kDownloadedModel}}));
  return {};
}

Status Soak::edit_dictionary(int number) {
  Json entry{{"id", edited_entry_id_},     {"spoken", "lazy"},  {"replacement", fmt::format("idle {}", number)},
             {"caseSensitive", false}, {"enabled", true}, {"updatedAt", ""}};
  TRY(core("upsert_entry", Json{{"entry", entry}}));
  return {};
}

Status Soak::between(int number, const Interlude& interlude) {
  if (interlude.download_model) TRY(download_and_delete_model());
  if (interlude.edit_dictionary) TRY(edit_dictionary(number));
  if (interlude.hide_window) TRY(hide_window());
  if (interlude.show_window) TRY(show_window());
  return {};
}

// Figures taken with the window shown would move with what the page and its
// web process hold at that moment; in the tray they show what stays.
Result<Checkpoint> Soak::checkpoint(int dictation, const std::vector<double>& release_to_text) {
  const bool was_shown = window_shown_;
  if (was_shown) TRY(hide_window());
  TRY(await_web_processes_gone());
  std::this_thread::sleep_for(kSettle);
  const pid_t app = app_->process().pid();
  const auto memory = TRY(process_tree_memory(app));
  Checkpoint point{.dictation = dictation,
                   .pss_mib = memory.pss_mib,
                   .app_pss_mib = memory.process_pss_mib.empty() ? 0 : memory.process_pss_mib.front(),
                   .descriptors = TRY(open_descriptors(app)),
                   .threads = TRY(thread_count(app)),
                   .database_kib = database_kib(config_dir() / kDatabaseFileName),
                   .release_to_text_median_ms = std::nullopt};
  if (!release_to_text.empty()) point.release_to_text_median_ms = median(release_to_text);

  std::string processes;
  for (std::size_t i = 0; i < memory.pids.size(); ++i) {
    auto descriptors = open_descriptors(memory.pids[i]);
    auto threads = thread_count(memory.pids[i]);
    auto anonymous = anonymous_pss_mib(memory.pids[i]);
    if (anonymous) point.anonymous_mib += *anonymous;
    processes += fmt::format("\n    {:<22} PSS {:7.1f} MiB (anonymous {:7.1f})  descriptors {:4}  threads {:3}",
                             memory.processes[i], memory.process_pss_mib[i], anonymous ? *anonymous : -1.0,
                             descriptors ? *descriptors : -1, threads ? *threads : -1);
  }
  if (auto split = anonymous_split(app)) {
    processes += fmt::format("\n    {:<22} anonymous: heap {:.1f} MiB, unnamed mappings {:.1f} MiB (in {}), files {:.1f} MiB",
                             memory.processes.front(), split->heap_mib, split->unnamed_mib, split->unnamed_mappings,
                             split->file_mib);
  }
  fmt::print("soak: after {:5} dictations, in the tray: PSS {:.1f} MiB (anonymous {:.1f}), database {:.0f} KiB, release -> text median {} (of {}){}\n",
             dictation, point.pss_mib, point.anonymous_mib, point.database_kib,
             point.release_to_text_median_ms ? fmt::format("{:.0f} ms", *point.release_to_text_median_ms) : "-",
             release_to_text.size(), processes);
  std::fflush(stdout);
  if (was_shown) TRY(show_window());
  return point;
}

// The text view of the test window lays out its one growing line again at
// every key, so a window kept for the whole run would itself make the later
// texts arrive later; each stretch types into a new one.
Status Soak::fresh_window(int dictation) {
  window_.reset();
  window_ = TRY(testing::TypingWindow::open(home_.root() / fmt::format("typed-{}.txt", dictation)));
  return {};
}

// Every finished dictation in the history once, in order, with its text.
Status Soak::check_history(const std::vector<Outcome>& outcomes) {
  std::vector<std::string> expected;
  for (const auto& outcome : outcomes)
    if (outcome.state == "complete") expected.push_back(outcome.text);
  const Json rows = TRY(core("list_history", Json{{"limit", 1000}}));
  std::vector<std::string> stored;
  for (const auto& row : rows) stored.push_back(row.value("text", std::string()));
  std::ranges::reverse(stored);  // listed newest first
  if (expected.size() > stored.size()) expected.erase(expected.begin(), expected.end() - static_cast<long>(stored.size()));
  if (stored == expected) return {};
  std::size_t first = 0;
  while (first < stored.size() && first < expected.size() && stored[first] == expected[first]) ++first;
  return fail(fmt::format("the history holds {} rows for {} finished dictations; they part at row {}: \"{}\" where \"{}\"",
                          stored.size(), expected.size(), first + 1, first < stored.size() ? stored[first] : "(none)",
                          first < expected.size() ? expected[first] : "(none)"));
}

// Lines of the application's output that report an error, other than those
// of the failures provoked on purpose.
std::vector<std::string> Soak::unprovoked_errors() {
  static const std::regex error_line(
      "error|fail|not typed|not saved|not started|not registered|critical|assert|sanitizer|abort",
      std::regex::icase);
  std::vector<std::string> found;
  std::istringstream log(app_->process().log());
  for (std::string line; std::getline(log, line);) {
    if (!std::regex_search(line, error_line)) continue;
    if (line.find(kMissingModelError) != std::string::npos || line.find(kCloudError) != std::string::npos) continue;
    found.push_back(line);
  }
  return found;
}

std::string expected_text(const Outcome& outcome, int number) {
  return outcome.kind == DictationKind::local ? kLocalText : fmt::format("Soak dictation {}", number);
}

// What went wrong with one dictation, or nothing.
std::optional<std::string> fault_of(const Outcome& outcome, int number) {
  switch (outcome.kind) {
    case DictationKind::local:
    case DictationKind::cloud: {
      if (outcome.state != "complete") return fmt::format("ended {}: {}", outcome.state, outcome.error);
      if (outcome.text != expected_text(outcome, number)) return fmt::format("gave \"{}\"", outcome.text);
      if (!outcome.typed.ends_with(outcome.text)) return fmt::format("typed \"{}\"", outcome.typed);
      return std::nullopt;
    }
    case DictationKind::cancelled:
      if (outcome.state != "cancelled") return fmt::format("ended {} instead of cancelled", outcome.state);
      return std::nullopt;
    case DictationKind::missing_model:
    case DictationKind::cloud_error: {
      const char* wanted = outcome.kind == DictationKind::missing_model ? kMissingModelError : kCloudError;
      if (outcome.state != "error" || outcome.error.find(wanted) == std::string::npos)
        return fmt::format("ended {} (\"{}\") instead of failing with \"{}\"", outcome.state, outcome.error, wanted);
      return std::nullopt;
    }
  }
  return std::nullopt;
}

struct Options {
  int dictations = kDefaultDictations;
  int report_every = 0;
};

Options g_options;
bool g_failed = false;

Status run_soak(benchmark::State& state) {
  const SoakPlan plan(g_options.dictations, g_options.report_every);
  fmt::print("soak: {} dictations, figures every {}\n", plan.dictations(), plan.report_every());
  auto soak = TRY(Soak::start());
  std::vector<Outcome> outcomes;
  std::vector<Checkpoint> checkpoints;
  std::vector<double> stretch;
  std::vector<std::string> faults;
  for (int number = 1; number <= plan.dictations(); ++number) {
    auto outcome = soak->dictate(number, plan.kind(number));
    if (!outcome) return fail(fmt::format("dictation {} ({}): {}", number, kind_name(plan.kind(number)), outcome.error()));
    if (auto fault = fault_of(*outcome, number)) {
      faults.push_back(fmt::format("dictation {} ({}): {}", number, kind_name(outcome->kind), *fault));
      fmt::print("soak: {}\n", faults.back());
      std::fflush(stdout);
    }
    if (outcome->release_to_text_ms) stretch.push_back(*outcome->release_to_text_ms);
    outcomes.push_back(std::move(*outcome));

    const Interlude interlude = plan.after(number);
    TRY(soak->between(number, interlude));
    if (interlude.report) {
      checkpoints.push_back(TRY(soak->checkpoint(number, stretch)));
      stretch.clear();
      if (number < plan.dictations()) TRY(soak->fresh_window(number));
    }
  }

  bool passed = faults.empty();
  if (auto history = soak->check_history(outcomes); !history) {
    passed = false;
    fmt::print("soak: history: {}\n", history.error());
  } else {
    fmt::print("soak: history: every finished dictation is there once, with its text\n");
  }
  const auto errors = soak->unprovoked_errors();
  for (const auto& line : errors) fmt::print("soak: logged without being provoked: {}\n", line);
  passed = passed && errors.empty();
  fmt::print("soak: {} dictations gave what they should ({} faults), {} unprovoked errors in the log\n",
             outcomes.size() - faults.size(), faults.size(), errors.size());

  for (const auto& goal : judge(checkpoints)) {
    fmt::print("soak: goal {:<24} {:<48} aim {:<12} {}\n", goal.name, goal.measured, goal.aim,
               goal.met ? "pass" : "miss");
  }
  if (!checkpoints.empty()) {
    state.counters["pss_first_MiB"] = checkpoints.front().pss_mib;
    state.counters["pss_last_MiB"] = checkpoints.back().pss_mib;
    state.counters["threads_last"] = checkpoints.back().threads;
    state.counters["fds_last"] = checkpoints.back().descriptors;
    if (checkpoints.back().release_to_text_median_ms)
      state.counters["release_to_text_last_ms"] = *checkpoints.back().release_to_text_median_ms;
  }
  if (!passed) return fail("the soak found faults (above)");
  return {};
}

void soak(benchmark::State& state) {
  const char* display = std::getenv("DISPLAY");
  const char* pulse = std::getenv("PULSE_SERVER");
  if (!display || !*display || !pulse || !*pulse) {
    state.SkipWithError("needs the test desktop with its microphone: run it inside scripts/with-test-env.sh");
    g_failed = true;
    return;
  }
  for (auto _ : state) {
    const auto started = Clock::now();
    auto ran = run_soak(state);
    state.SetIterationTime(ms_between(started, Clock::now()) / 1e3);
    if (!ran) {
      fmt::print(stderr, "soak: {}\n", ran.error());
      state.SkipWithError(ran.error().c_str());
      g_failed = true;
    }
  }
}

std::optional<int> whole_number(std::string_view text) {
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < 1) return std::nullopt;
  return value;
}

// Takes --dictations N and --report-every N (or =N) out of the arguments,
// leaving the benchmark library's own; false with a message when one is wrong.
bool take_options(int& argc, char** argv, Options& options) {
  if (const char* variable = std::getenv("MURMURLY_SOAK_DICTATIONS"); variable && *variable) {
    auto count = whole_number(variable);
    if (!count) {
      fmt::print(stderr, "soak_bench: MURMURLY_SOAK_DICTATIONS must be a whole number above 0, got \"{}\"\n", variable);
      return false;
    }
    options.dictations = *count;
  }
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    int* target = nullptr;
    std::string_view name;
    for (auto [flag, field] : {std::pair{std::string_view("--dictations"), &options.dictations},
                               std::pair{std::string_view("--report-every"), &options.report_every}}) {
      if (argument == flag || argument.starts_with(std::string(flag) + "=")) {
        target = field;
        name = flag;
      }
    }
    if (!target) {
      argv[kept++] = argv[i];
      continue;
    }
    std::string_view value;
    if (argument.size() > name.size()) {
      value = argument.substr(name.size() + 1);
    } else if (i + 1 < argc) {
      value = argv[++i];
    }
    auto count = whole_number(value);
    if (!count) {
      fmt::print(stderr, "soak_bench: {} needs a whole number above 0\n", name);
      return false;
    }
    *target = *count;
  }
  argc = kept;
  return true;
}

}  // namespace
}  // namespace murmurly::bench

int main(int argc, char** argv) {
  using namespace murmurly::bench;
  if (!take_options(argc, argv, g_options)) return 2;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  benchmark::RegisterBenchmark("soak", soak)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return g_failed ? 1 : 0;
}
