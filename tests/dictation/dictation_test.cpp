// One dictation along its whole road in the running application, on a real
// desktop: the shortcut pressed with xdotool, speech played into the virtual
// microphone, the words recognised by a generated model (or by a stand-in
// cloud service), rewritten by the dictionary, typed into another
// application's window, stored in the history, with the overlay and the pages
// told at every step.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "account/mock_hollowpeak.h"
#include "desk.h"
#include "fixtures/temp_dir.h"
#include "bus_names.h"
#include "fixtures/subprocess.h"
#include "running_app.h"
#include "test_model/test_model.h"
#include "x11_probe.h"

namespace murmurly::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kShortcut = "Ctrl+Shift+K";  // Alt+Space belongs to the window manager here
constexpr const char* kShortcutKeys = "ctrl+shift+k";
constexpr const char* kModel = "ggml-tiny.en";
// Whatever it hears, the generated model says this: accents, CJK and an emoji
// show that the text reaches the other application exactly.
constexpr const char* kModelPhrase = " the quick brown fox, naïve café 日本語 😀";
constexpr const char* kCloudReply = R"({"text":"Grüße aus Köln\nzweite Zeile","language":"de","duration_ms":2100})";
constexpr const char* kApiKey = "dictation-test-key";
constexpr const char* kSpeech = "Testing one two three. The quick brown fox jumps over the lazy dog.";
constexpr const char* kSilenceText = "Microphone returned silence. Check your input device.";
constexpr const char* kTranscribePath = "/v1/voice/transcribe";

// Typed after a dictation has ended: the window then shows what the
// dictation typed followed by this, so nothing typed can go unseen.
constexpr const char* kEndMarker = "#";

struct DictionaryRule {
  const char* spoken;
  const char* replacement;
};
// Each rule matches one engine's text only; case-insensitive, so "köln"
// finds "Köln".
constexpr DictionaryRule kRules[] = {{"quick", "swift"}, {"köln", "Cologne"}};

std::vector<std::string> members(const Json& events, std::string_view name, const char* key) {
  std::vector<std::string> found;
  for (const auto& event : events) {
    if (event.value("name", std::string()) != name) continue;
    const Json value = event.contains("payload") ? event["payload"].value(key, Json()) : Json();
    found.push_back(value.is_string() ? value.get<std::string>() : json::dump(value));
  }
  return found;
}

std::optional<Json> last_event(const Json& events, std::string_view name) {
  std::optional<Json> found;
  for (const auto& event : events)
    if (event.value("name", std::string()) == name) found = event.value("payload", Json());
  return found;
}

std::int64_t ms(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// The loudest sample of a 16-bit mono WAV file, from 0 to 1.
double wav_peak(const std::string& wav) {
  if (wav.size() < 44) return 0.0;
  int peak = 0;
  for (std::size_t at = 44; at + 1 < wav.size(); at += 2) {
    const auto sample =
        static_cast<std::int16_t>(static_cast<unsigned char>(wav[at]) | (static_cast<unsigned char>(wav[at + 1]) << 8));
    peak = std::max(peak, std::abs(static_cast<int>(sample)));
  }
  return peak / 32768.0;
}

double wav_seconds(const std::string& wav) { return wav.size() < 44 ? 0.0 : (wav.size() - 44) / 32000.0; }

// When the test did what, to bound the recorded duration from both sides:
// the capture starts after the key went down and before the page heard of
// it; it stops after the key that ends it and before the page heard the end.
struct Timeline {
  Clock::time_point key_down;
  Clock::time_point recording_seen;
  Clock::time_point speech_played;
  Clock::time_point stop_key;
  Clock::time_point ended_seen;
};

// One application serves the whole suite (starting its web views is the slow
// part), with a generated model installed and the cloud service played by a
// stand-in on 127.0.0.1. Every dictation starts from reset() and opens its
// own window to dictate into.
class Dictation : public ::testing::Test {
 protected:
  static void TearDownTestSuite() {
    page_ = "main";
    // The keyring belongs to the whole test session, not to this suite.
    if (app_ && app_->process().running()) (void)app_->invoke("main", "clear_api_key");
    app_.reset();
    service_.reset();
    home_.reset();
  }

  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    const char* pulse = std::getenv("PULSE_SERVER");
    ASSERT_TRUE(display && *display && pulse && *pulse)
        << "these tests need a desktop with a microphone: run them under scripts/with-test-env.sh";
    if (!app_ || !app_->process().running()) {
      start_app();
      if (HasFatalFailure()) return;
    }
    auto x11 = X11Probe::open();
    ASSERT_TRUE(x11) << x11.error();
    x11_.emplace(std::move(*x11));
  }

  void TearDown() override {
    if (HasFailure() && app_) std::cerr << "--- application output ---\n" << app_->process().log() << "---\n";
    window_.reset();
  }

  RunningApp& app() { return *app_; }

  // The requests the cloud service got for transcriptions.
  std::vector<HttpRequest> transcriptions() {
    std::vector<HttpRequest> found;
    for (auto& request : service_->requests())
      if (request.target == kTranscribePath) found.push_back(std::move(request));
    return found;
  }

  // A core command called the way the main page calls it; its value, or a
  // failure naming the command and its error text.
  Result<Json> call(std::string_view command, const Json& args = Json::object()) {
    auto answer = TRY(page_ == "core" ? app().call_core(command, args) : app().invoke(page_, command, args));
    if (answer.value("ok", false) != true) {
      return fail(fmt::format("{} failed: {}", command, json::dump(answer.value("value", Json()))));
    }
    return answer.value("value", Json());
  }

  Json must(Result<Json> result) {
    EXPECT_TRUE(result) << result.error();
    return result ? std::move(*result) : Json();
  }

  // No capture, a hidden overlay, an empty history and dictionary.
  void reset() {
    ASSERT_TRUE(call("cancel_capture"));
    ASSERT_TRUE(call("clear_history"));
    Json entries = must(call("list_entries"));
    for (const auto& entry : entries) ASSERT_TRUE(call("delete_entry", Json{{"id", entry["id"]}}));
    ASSERT_TRUE(X11Probe::eventually([&] { return !overlay_visible(); }, 10s)) << "the overlay stays shown";
  }

  void configure(const std::string& engine, const std::string& mode, bool auto_inject) {
    Json settings = must(call("get_settings"));
    ASSERT_TRUE(settings.is_object());
    settings["engine"] = engine;
    settings["localModel"] = kModel;
    settings["cloudLanguage"] = "auto";
    settings["autoInject"] = auto_inject;
    ASSERT_TRUE(call("update_settings", Json{{"settings", settings}}));
    Json binding = must(call("set_binding", Json{{"binding", kShortcut}, {"mode", mode}}));
    ASSERT_EQ(json::dump(binding), json::dump(Json{{"mode", mode}, {"binding", kShortcut}}));
    for (const auto& rule : kRules) {
      Json entry{
          {"id", ""},        {"spoken", rule.spoken}, {"replacement", rule.replacement}, {"caseSensitive", false},
          {"enabled", true}, {"updatedAt", ""}};
      ASSERT_TRUE(call("upsert_entry", Json{{"entry", entry}}));
    }
  }

  // The application the user dictates into, with the keyboard focus.
  void open_window() {
    auto window = TypingWindow::open(dir_.path() / "typed.txt");
    ASSERT_TRUE(window) << window.error();
    window_ = std::move(*window);
  }

  bool window_has_focus() {
    const auto active = x11_->active_window();
    if (!active) return false;
    for (XWindowId id : x11_->windows_titled(window_->title()))
      if (id == *active) return true;
    return false;
  }

  bool overlay_visible() {
    auto state = app().window_state("overlay");
    return state && state->value("visible", false) && x11_->any_viewable_titled("Murmurly Capture");
  }

  // Waits until the page has received a "capture" event in one of `states`;
  // all the page's events so far.
  Result<Json> await_capture(std::initializer_list<std::string_view> states, std::chrono::milliseconds patience = 90s) {
    Json events;
    const bool seen = X11Probe::eventually(
        [&] {
          auto recorded = heard(page_);
          if (!recorded) return false;
          events = std::move(*recorded);
          for (const auto& state : members(events, "capture", "state"))
            for (auto wanted : states)
              if (state == wanted) return true;
          return false;
        },
        patience);
    if (!seen) return fail(fmt::format("the page never heard of the capture; its events: {}", json::dump(events)));
    return events;
  }

  // Runs probes/<name>.js in the window's page, the way RunningApp::probe
  // runs the shell tests' own.
  Result<Json> probe(std::string_view window, std::string_view name) {
    const fs::path file = fs::path(MURMURLY_DICTATION_PROBES_DIR) / fmt::format("{}.js", name);
    std::ifstream in(file);
    if (!in) return fail(fmt::format("no probe {}", file.string()));
    const std::string script{std::istreambuf_iterator<char>(in), {}};
    auto answer = TRY(app().control().eval(window, script));
    if (!answer.is_string()) return fail(fmt::format("probe {} answered {}", name, json::dump(answer)));
    return json::parse(answer.get<std::string>());
  }
  // The page keeps the events it gets from now on, and only those. "core":
  // every event the shell delivered (to the page and the overlay), as its
  // test control keeps them.
  Result<Json> listen_afresh(std::string_view window) {
    if (window != "core") return probe(window, "listen_afresh");
    heard_after_ = TRY(app().control().events_after(0)).last;
    return Json(true);
  }
  Result<Json> heard(std::string_view window) {
    if (window != "core") return probe(window, "events_heard");
    auto delivered = TRY(app().control().events_after(heard_after_));
    Json events = Json::array();
    for (const auto& event : delivered.list) events.push_back(Json{{"name", event["name"]}, {"payload", event["payload"]}});
    return events;
  }
  Result<Json> overlay_events() { return heard("core"); }
  std::string overlay_line() {
    auto drawn = app().overlay();
    return drawn ? drawn->value("line", std::string()) : drawn.error();
  }

  // The user's part of one dictation: the shortcut pressed (held in "ptt",
  // tapped in "toggle"), `speech` spoken (nothing when empty) or the key held
  // for `silence`, the shortcut released or tapped again. `before_release`
  // runs while the recording still goes on; the main page's events once the
  // dictation has ended.
  Result<Json> dictate(
      const std::string& mode, const std::string& speech, std::chrono::milliseconds silence, Timeline& timeline,
      const std::function<void()>& before_release = [] {}) {
    const bool hold = mode == "ptt";
    Keys shortcut{[hold] { return xdotool({hold ? "keydown" : "key", kShortcutKeys}); },
                  [hold] { return xdotool({hold ? "keyup" : "key", kShortcutKeys}); },
                  [hold] { return hold ? xdotool({"keyup", kShortcutKeys}) : Status(); }};
    return dictate_with(shortcut, speech, silence, timeline, before_release);
  }

  // What starts and what ends a dictation; `let_go` undoes a start that was
  // never ended (a key left held down).
  struct Keys {
    std::function<Status()> start;
    std::function<Status()> stop;
    std::function<Status()> let_go = [] { return Status(); };
  };

  Result<Json> dictate_with(
      const Keys& keys, const std::string& speech, std::chrono::milliseconds silence, Timeline& timeline,
      const std::function<void()>& before_release = [] {}) {
    TRY(listen_afresh(page_));
    if (page_ != "core") TRY(listen_afresh("core"));
    timeline.key_down = Clock::now();
    TRY(keys.start());
    // A dictation given up half-way must not leave the keys held down for
    // the next one.
    struct LetGo {
      const Keys& keys;
      bool pending = true;
      ~LetGo() {
        if (pending) (void)keys.let_go();
      }
    } let_go{keys};
    TRY(await_capture({"recording", "error"}, 30s));
    timeline.recording_seen = Clock::now();
    if (!speech.empty()) TRY(speak(speech));
    timeline.speech_played = Clock::now();
    if (silence.count() > 0) std::this_thread::sleep_for(silence);  // the user holding the key
    before_release();
    timeline.stop_key = Clock::now();
    let_go.pending = false;
    TRY(keys.stop());
    auto events = TRY(await_capture({"complete", "error"}));
    timeline.ended_seen = Clock::now();
    return events;
  }

  // Types the end marker into the window; what it shows then.
  std::string typed_then_marker() {
    EXPECT_TRUE(xdotool({"type", "--delay", "0", kEndMarker}));
    // The marker arrives last: whatever else the window got is in front of it.
    X11Probe::eventually([&] { return window_->text().ends_with(kEndMarker); }, 15s);
    std::string text = window_->text();
    return text.ends_with(kEndMarker) ? text.substr(0, text.size() - 1) : "(the marker never arrived) " + text;
  }

 protected:
  // Starts the application (again), waiting for `pages` to load.
  void start_app(const std::map<std::string, std::string>& environment = {},
                 const std::vector<std::string>& pages = {"main", "overlay"}) {
    app_.reset();
    service_.reset();
    home_.reset();
    auto home = AppHome::create("dictation");
    ASSERT_TRUE(home) << home.error();
    home_.emplace(std::move(*home));

    tools::TestModelSpec model;
    model.phrase = kModelPhrase;
    const fs::path models = home_->config_home() / "dev.murmurly.app" / "models";
    fs::create_directories(models);
    auto written = tools::write_test_model(models / (std::string(kModel) + ".bin"), model);
    ASSERT_TRUE(written) << written.error();

    service_ = std::make_unique<MockHollowpeak>();
    service_->answer(kTranscribePath, {200, kCloudReply});
    auto variables = environment;
    variables["HOLLOWPEAK_API_BASE"] = service_->base_url();
    auto app = RunningApp::start(MURMURLY_APP, *home_, variables, pages);
    ASSERT_TRUE(app) << app.error();
    app_ = std::move(*app);

    // Commands that need the database fail until start-up has opened it.
    Result<Json> settings = fail("never asked");
    X11Probe::eventually([&] { return (settings = call("get_settings")).has_value(); }, 20s);
    ASSERT_TRUE(settings) << settings.error();
    auto key = call("set_api_key", Json{{"apiKey", kApiKey}});
    ASSERT_TRUE(key) << key.error();
  }

  // The page commands go through and events are heard in.
  inline static std::string page_ = "main";
  std::int64_t heard_after_ = 0;
  inline static std::optional<AppHome> home_;
  inline static std::unique_ptr<MockHollowpeak> service_;
  inline static std::unique_ptr<RunningApp> app_;
  std::optional<X11Probe> x11_;
  TempDir dir_;

 protected:
  std::unique_ptr<TypingWindow> window_;
};

struct Road {
  const char* name;
  const char* engine;
  const char* mode;
  bool auto_inject;
  std::vector<std::string> hotkey_kinds;
  std::string text;  // after the dictionary
  std::int64_t words;
  std::string model;
  Json language;
};

TEST_F(Dictation, SpeechBecomesTypedStoredAndAnnouncedText) {
  const std::string local_text = "the swift brown fox, naïve café 日本語 😀";
  const Road roads[] = {
      {"local engine, hold to talk", "local", "ptt", true, {"pressed", "released"}, local_text, 8, kModel, nullptr},
      {"cloud engine, toggle",
       "cloud",
       "toggle",
       true,
       {"toggled", "released", "toggled", "released"},
       "Grüße aus Cologne\nzweite Zeile",
       5,
       "whisper-large-v3",
       "de"},
      {"typing turned off", "local", "ptt", false, {"pressed", "released"}, local_text, 8, kModel, nullptr},
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    reset();
    configure(road.engine, road.mode, road.auto_inject);
    open_window();
    if (HasFatalFailure()) return;
    const auto requests_before = transcriptions().size();

    Timeline timeline;
    bool overlay_shown = false;
    bool focus_kept = false;
    std::string listening;
    auto events = dictate(road.mode, kSpeech, 0ms, timeline, [&] {
      overlay_shown = X11Probe::eventually([&] { return overlay_visible(); }, 10s);
      X11Probe::eventually([&] { return (listening = overlay_line()) == "Listening"; }, 5s);
      focus_kept = window_has_focus();
    });
    ASSERT_TRUE(events) << events.error();
    EXPECT_TRUE(overlay_shown) << "the overlay was not shown while recording";
    EXPECT_EQ(listening, "Listening");
    EXPECT_TRUE(focus_kept) << "the overlay took the keyboard focus from the window dictated into";

    Json complete{{"state", "complete"}, {"text", road.text}, {"error", nullptr}};
    EXPECT_EQ(members(*events, "capture", "state"),
              (std::vector<std::string>{"recording", "transcribing", "complete"}));
    EXPECT_EQ(json::dump(last_event(*events, "capture").value_or(Json())), json::dump(complete));

    // The key's last release may be reported after the dictation ended.
    Json hotkeys;
    X11Probe::eventually([&] {
      auto recorded = heard("main");
      hotkeys = recorded ? *recorded : Json();
      return members(hotkeys, "hotkey", "kind").size() >= road.hotkey_kinds.size();
    });
    EXPECT_EQ(members(hotkeys, "hotkey", "kind"), road.hotkey_kinds);
    for (const auto& mode : members(hotkeys, "hotkey", "mode")) EXPECT_EQ(mode, road.mode);

    Json overlay_states = must(overlay_events());
    EXPECT_EQ(members(overlay_states, "overlay-state", "state"),
              (std::vector<std::string>{"recording", "transcribing", "idle"}));
    EXPECT_TRUE(X11Probe::eventually([&] { return !overlay_visible(); }, 10s)) << "the overlay stays shown";
    EXPECT_TRUE(window_has_focus()) << "the window dictated into lost the keyboard focus";
    Json toast = must(app().probe("main", "text_of", Json{{"testId", "toast-message"}, {"expected", "Transcribed"}}));
    EXPECT_EQ(toast.value("text", Json()), "Transcribed");

    EXPECT_EQ(typed_then_marker(), road.auto_inject ? road.text : "");

    Json rows = must(call("list_history"));
    ASSERT_EQ(rows.size(), 1u) << json::dump(rows);
    const Json& row = rows[0];
    EXPECT_EQ(row["text"], road.text);
    EXPECT_EQ(row["engine"], road.engine);
    EXPECT_EQ(row["model"], road.model);
    EXPECT_EQ(row["language"], road.language);
    EXPECT_EQ(row["wordCount"], road.words);
    EXPECT_EQ(row["injected"], road.auto_inject);
    const auto duration = row.value("durationMs", std::int64_t{-1});
    EXPECT_GE(duration, ms(timeline.stop_key - timeline.recording_seen)) << "shorter than the key was held";
    EXPECT_LE(duration, ms(timeline.ended_seen - timeline.key_down)) << "longer than the whole dictation";

    // The cloud heard the speech itself: the silence around it is cut before
    // the upload (200 ms kept on each side), the speech is all there.
    auto requests = transcriptions();
    if (road.engine == std::string("cloud")) {
      ASSERT_EQ(requests.size(), requests_before + 1);
      EXPECT_EQ(requests.back().header("Authorization"), std::string("Bearer ") + kApiKey);
      std::string wav;
      for (const auto& part : form_parts(requests.back()))
        if (part.name == "audio") wav = part.data;
      EXPECT_GT(wav_peak(wav), 0.05) << "the recording sent is (nearly) silent";
      const double speaking_s = ms(timeline.speech_played - timeline.recording_seen) / 1000.0;
      EXPECT_GE(wav_seconds(wav), speaking_s - 1.0) << "the recording sent is cut short";
      EXPECT_LE(wav_seconds(wav), duration / 1000.0 + 0.5);
    } else {
      EXPECT_EQ(requests.size(), requests_before) << "a local dictation reached the cloud service";
    }
    window_.reset();
  }
}

// A recording without a sound in it: the key held for a while, or only
// tapped. A tap's release reaches the page while the microphone is still
// being opened; stopping before the capture exists would fail with "no
// capture running" and leave the microphone recording, with "Listening" on
// the overlay, until the next press.
TEST_F(Dictation, SilenceIsAnErrorOnTheOverlayAndInTheMainWindowAndLeavesNoRow) {
  const std::pair<const char*, std::chrono::milliseconds> holds[] = {{"held for a second", 1000ms},
                                                                     {"pressed and released at once", 0ms}};
  for (const auto& [name, hold] : holds) {
    SCOPED_TRACE(name);
    reset();
    configure("local", "ptt", true);
    open_window();
    if (HasFatalFailure()) return;

    Timeline timeline;
    Result<Json> events = fail("not run");
    if (hold.count() > 0) {
      events = dictate("ptt", "", hold, timeline);
    } else {
      ASSERT_TRUE(listen_afresh("main"));
      ASSERT_TRUE(listen_afresh("core"));
      ASSERT_TRUE(xdotool({"key", kShortcutKeys}));
      events = await_capture({"complete", "error"}, 30s);
    }
    ASSERT_TRUE(events) << events.error() << "\n(a stop sent before the start was answered?)";

    Json error{{"state", "error"}, {"text", nullptr}, {"error", kSilenceText}};
    EXPECT_EQ(members(*events, "capture", "state"), (std::vector<std::string>{"recording", "transcribing", "error"}));
    EXPECT_EQ(json::dump(last_event(*events, "capture").value_or(Json())), json::dump(error));
    Json overlay_states = must(overlay_events());
    EXPECT_EQ(members(overlay_states, "overlay-state", "state"),
              (std::vector<std::string>{"recording", "transcribing", "error"}));

    // The error stays on the overlay, which still leaves the focus alone.
    EXPECT_TRUE(X11Probe::eventually([&] { return overlay_visible(); }, 10s)) << "the error overlay is not shown";
    std::string shown;
    X11Probe::eventually([&] { return (shown = overlay_line()) == "Error"; }, 5s);
    EXPECT_EQ(shown, "Error");
    Json toast = must(app().probe("main", "text_of", Json{{"testId", "toast-message"}, {"expected", kSilenceText}}));
    EXPECT_EQ(toast.value("text", Json()), kSilenceText);
    EXPECT_TRUE(window_has_focus()) << "the window dictated into lost the keyboard focus";

    EXPECT_EQ(typed_then_marker(), "");
    EXPECT_EQ(json::dump(must(call("list_history"))), "[]");
    window_.reset();
  }
}

// murmurly-ctl from a terminal or a key binding of the desktop: one word each.
ProcessResult ctl(const std::vector<std::string>& words) {
  std::vector<std::string> argv{MURMURLY_CTL};
  argv.insert(argv.end(), words.begin(), words.end());
  return run_process(argv, {});
}

Status ctl_ok(const std::vector<std::string>& words) {
  auto result = ctl(words);
  if (result.exit_code != 0) {
    return fail(fmt::format("murmurly-ctl {} exited {}: {}", fmt::join(words, " "), result.exit_code, result.err));
  }
  return {};
}

// `murmurly-ctl state --follow` running beside a test; its lines so far.
class StateFollower {
 public:
  static Result<StateFollower> start(const fs::path& log) {
    Launch launch;
    launch.executable = MURMURLY_CTL;
    launch.arguments = {"state", "--follow"};
    launch.log_file = log;
    launch.is_application = false;
    return StateFollower(TRY(AppProcess::start(launch)));
  }
  std::vector<std::string> lines() const {
    std::vector<std::string> found;
    std::istringstream text(process_.log());
    for (std::string line; std::getline(text, line);) found.push_back(line);
    return found;
  }
  AppProcess& process() { return process_; }

 private:
  explicit StateFollower(AppProcess process) : process_(std::move(process)) {}
  AppProcess process_;
};

// Keys bound in the desktop (sway, Hyprland, KDE, GNOME) run murmurly-ctl:
// its verbs drive whole dictations in the running application, and its
// state follows them.
TEST_F(Dictation, KeysBoundInTheDesktopDictateThroughMurmurlyCtl) {
  struct CtlRoad {
    const char* name;
    const char* engine;
    Keys keys;
    std::string text;
  };
  const std::string local_text = "the swift brown fox, naïve café 日本語 😀";
  const CtlRoad roads[] = {
      {"press and release", "cloud", {[] { return ctl_ok({"press"}); }, [] { return ctl_ok({"release"}); },
                                      [] { return ctl_ok({"cancel"}); }},
       "Grüße aus Cologne\nzweite Zeile"},
      {"toggle twice, whatever the mode", "local", {[] { return ctl_ok({"toggle"}); }, [] { return ctl_ok({"toggle"}); },
                                                   [] { return ctl_ok({"cancel"}); }},
       local_text},
  };
  for (const CtlRoad& road : roads) {
    SCOPED_TRACE(road.name);
    reset();
    configure(road.engine, "ptt", true);
    open_window();
    if (HasFatalFailure()) return;
    auto follower = StateFollower::start(dir_.path() / fmt::format("follow-{}.log", road.engine));
    ASSERT_TRUE(follower) << follower.error();
    ASSERT_TRUE(X11Probe::eventually([&] { return !follower->lines().empty(); }, 10s)) << "no first state";

    Timeline timeline;
    auto events = dictate_with(road.keys, kSpeech, 0ms, timeline);
    ASSERT_TRUE(events) << events.error();
    EXPECT_EQ(members(*events, "capture", "state"),
              (std::vector<std::string>{"recording", "transcribing", "complete"}));
    EXPECT_EQ(typed_then_marker(), road.text);
    // No shortcut was involved.
    EXPECT_TRUE(members(*events, "hotkey", "kind").empty());

    const std::vector<std::string> states{"idle", "recording", "transcribing", "idle"};
    X11Probe::eventually([&] { return follower->lines().size() >= states.size(); }, 10s);
    EXPECT_EQ(follower->lines(), states);
    window_.reset();
  }
}

// The shortcut works with no page at all: the core alone answers it.
TEST_F(Dictation, TheShortcutDictatesWithoutTheMainPage) {
  page_ = "core";
  struct Restore {
    ~Restore() {
      page_ = "main";
      app_.reset();  // the next test starts a whole application again
    }
  } restore;
  start_app({{"MURMURLY_TEST_HOLD_MAIN_PAGE", "1"}}, {"overlay"});
  if (HasFatalFailure()) return;
  auto main_page = app().control().eval("main", "return typeof window.__murmurlyBridge");
  ASSERT_TRUE(main_page) << main_page.error();
  EXPECT_EQ(*main_page, "undefined") << "the main page was loaded";

  reset();
  configure("cloud", "ptt", true);
  open_window();
  if (HasFatalFailure()) return;
  Timeline timeline;
  auto events = dictate("ptt", kSpeech, 0ms, timeline);
  ASSERT_TRUE(events) << events.error();
  EXPECT_EQ(members(*events, "capture", "state"), (std::vector<std::string>{"recording", "transcribing", "complete"}));
  EXPECT_EQ(typed_then_marker(), "Grüße aus Cologne\nzweite Zeile");
}

// One instance per desktop session: a second start shows the first one's
// window and ends; the verbs reach the one running, and nothing without it.
TEST_F(Dictation, OneInstanceRunsAndMurmurlyCtlReachesItOrSaysItIsNotRunning) {
  struct Restore {
    ~Restore() { app_.reset(); }
  } restore;
  ASSERT_TRUE(call("set_binding", Json{{"binding", kShortcut}, {"mode", "ptt"}}));
  ASSERT_TRUE(app().shell_operation("main", "window.minimize"));
  ASSERT_TRUE(X11Probe::eventually([&] {
    auto state = app().window_state("main");
    return state && !state->value("hasFocus", true);
  }, 10s));

  auto second_home = AppHome::create("second");
  ASSERT_TRUE(second_home) << second_home.error();
  Launch again;
  again.executable = MURMURLY_APP;
  again.environment = second_home->environment();
  again.log_file = second_home->log_file();
  again.is_application = false;  // it starts while the first one runs
  auto second = AppProcess::start(again);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->wait_for_exit(20s), std::optional<int>(0)) << second->log();
  EXPECT_TRUE(X11Probe::eventually([&] {
    auto state = app().window_state("main");
    return state && state->value("visible", false) && state->value("hasFocus", false);
  }, 10s)) << "the running instance did not show its window";
  EXPECT_TRUE(app().process().running());

  auto state = ctl({"state"});
  EXPECT_EQ(state.exit_code, 0) << state.err;
  EXPECT_EQ(state.out, "idle\n");

  // Quit ends the application and gives the shortcut back to the desktop.
  ASSERT_TRUE(ctl_ok({"quit"}));
  EXPECT_EQ(app().process().wait_for_exit(30s), std::optional<int>(0)) << app().process().log();
  EXPECT_TRUE(wait_until_unowned(kAppBusName));
  auto grab = x11_->grab_ctrl_shift("k");  // the keys of kShortcut
  EXPECT_TRUE(grab) << grab.error();

  for (const char* verb : {"press", "release", "toggle", "cancel", "show", "quit", "state"}) {
    auto result = ctl({verb});
    EXPECT_EQ(result.exit_code, 3) << verb;
    EXPECT_EQ(result.err, "Murmurly is not running\n") << verb;
    EXPECT_EQ(result.out, "") << verb;
  }
  auto follow = ctl({"state", "--follow"});
  EXPECT_EQ(follow.exit_code, 3);
  auto usage = ctl({"press", "now"});
  EXPECT_EQ(usage.exit_code, 2) << usage.err;
}

}  // namespace
}  // namespace murmurly::testing
