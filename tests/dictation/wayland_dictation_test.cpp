// Dictation on a Wayland desktop (headless sway of the test session), the
// way a sway user sets it up: keys bound in sway's configuration run
// murmurly-ctl, the application records the virtual microphone, the text
// comes back from a stand-in cloud service, the dictionary rewrites it, and
// the virtual keyboard types it into a native Wayland application that keeps
// the keyboard focus all along, while the overlay floats above on its layer.
#include <linux/input-event-codes.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "account/mock_hollowpeak.h"
#include "bus_names.h"
#include "desk.h"
#include "fixtures/subprocess.h"
#include "fixtures/temp_dir.h"
#include "fixtures/wayland_desktop.h"
#include "fixtures/wayland_keyboard.h"
#include "running_app.h"

namespace murmurly::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kTranscribePath = "/v1/voice/transcribe";
constexpr const char* kApiKey = "wayland-dictation-key";
constexpr const char* kSpeech = "Testing one two three. The quick brown fox jumps over the lazy dog.";
constexpr const char* kHeard = "oil trouble";
// The dictionary turns what the service heard into text that starts outside
// ASCII and holds accents, CJK, a symbol and an emoji.
constexpr const char* kTyped = "Ärger über Öl — 日本語 ✓ 🙂";

std::string ctl_state() {
  auto result = run_process({MURMURLY_CTL, "state"}, {});
  return result.exit_code == 0 ? result.out.substr(0, result.out.find('\n')) : "(" + result.err + ")";
}

// What a sway binding line runs: murmurly-ctl with `verb`, handed to the test
// session (bindings run as the compositor's user).
std::string bound_ctl(const char* verb) { return fmt::format("{} {} {}", binding_runner(), MURMURLY_CTL, verb); }

class WaylandDictation : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_wayland_desktop()) GTEST_SKIP() << kNeedsWaylandDesktop;
    const char* pulse = std::getenv("PULSE_SERVER");
    ASSERT_TRUE(pulse && *pulse) << "needs the test session's microphone (scripts/with-test-env.sh)";
    auto free = wait_until_unowned(kAppBusName);
    ASSERT_TRUE(free) << free.error();
    auto created = AppHome::create("wayland-dictation");
    ASSERT_TRUE(created) << created.error();
    home.emplace(std::move(*created));
    service.answer(kTranscribePath, {200, fmt::format(R"({{"text":"{}"}})", kHeard)});

    auto environment = wayland_session_environment();
    environment["HOLLOWPEAK_API_BASE"] = service.base_url();
    auto started = RunningApp::start(MURMURLY_APP, *home, environment, {"main", "overlay"}, {"GDK_BACKEND"});
    ASSERT_TRUE(started) << started.error();
    app = std::move(*started);

    Result<Json> settings = fail("never asked");
    eventually([&] { return (settings = call("get_settings")).has_value(); }, 20s);
    ASSERT_TRUE(settings) << settings.error();
    ASSERT_TRUE(call("set_api_key", Json{{"apiKey", kApiKey}}));
    (*settings)["engine"] = "cloud";
    (*settings)["cloudLanguage"] = "auto";
    (*settings)["autoInject"] = true;
    ASSERT_TRUE(call("update_settings", Json{{"settings", *settings}}));
    Json entry{{"id", ""},          {"spoken", kHeard}, {"replacement", kTyped}, {"caseSensitive", false},
               {"enabled", true},   {"updatedAt", ""}};
    ASSERT_TRUE(call("upsert_entry", Json{{"entry", entry}}));

    auto keyboard = UserKeyboard::connect("us", wayland_session_environment()["WAYLAND_DISPLAY"]);
    ASSERT_TRUE(keyboard) << keyboard.error();
    user = std::move(*keyboard);
    auto window = TypingWindow::open(dir / "typed.txt", wayland_window_place());
    ASSERT_TRUE(window) << window.error();
    target = std::move(*window);
  }

  void TearDown() override {
    if (app && HasFailure()) std::cerr << "--- application output ---\n" << app->process().log() << "---\n";
    for (const auto& binding : bindings) (void)sway_command("unbindsym " + binding);
    if (app) (void)call("clear_api_key");
  }

  Result<Json> call(std::string_view command, const Json& args = Json::object()) {
    auto answer = TRY(app->invoke("main", command, args));
    if (answer.value("ok", false) != true) {
      return fail(fmt::format("{} failed: {}", command, json::dump(answer.value("value", Json()))));
    }
    return answer.value("value", Json());
  }

  // Binds `keys` in sway to run `command`; `flags` as sway takes them.
  void bind(const std::string& flags, const std::string& keys, const std::string& command) {
    ASSERT_TRUE(sway_command(fmt::format("bindsym {} {} exec {}", flags, keys, command)));
    bindings.push_back(flags.find("--release") != std::string::npos ? "--release " + keys : keys);
  }

  void set_mode(const char* mode) {
    Json settings = *call("get_settings");
    settings["hotkeyMode"] = mode;
    ASSERT_TRUE(call("update_settings", Json{{"settings", settings}}));
  }

  // Waits for the application's state; while it records, checks that the
  // dictated-into window keeps the focus and the overlay is a layer surface.
  void expect_state(const std::string& wanted) {
    std::string state;
    EXPECT_TRUE(eventually([&] { return (state = ctl_state()) == wanted; }, 60s))
        << "the state stays \"" << state << "\", not \"" << wanted << "\"";
  }

  void expect_focus_kept_and_overlay_on_its_layer() {
    auto overlay = app->window_state("overlay");
    ASSERT_TRUE(overlay) << overlay.error();
    EXPECT_TRUE(eventually([&] { return app->window_state("overlay")->value("visible", false); }, 5s));
    EXPECT_EQ(overlay->value("layerSurface", false), true);
    auto focused = focused_node();
    ASSERT_TRUE(focused) << focused.error();
    ASSERT_TRUE(focused->has_value()) << "nothing has the focus";
    EXPECT_EQ((**focused).value("name", ""), target->title()) << "the focus moved";
  }

  void expect_typed_and_stored() {
    EXPECT_TRUE(target->shows(kTyped, 60s)) << "the window shows \"" << target->text() << "\"";
    auto rows = call("list_history");
    ASSERT_TRUE(rows) << rows.error();
    ASSERT_EQ(rows->size(), 1u) << json::dump(*rows);
    EXPECT_EQ((*rows)[0]["text"], kTyped);
    EXPECT_EQ((*rows)[0]["injected"], true);
  }

  TempDir dir;
  MockHollowpeak service;
  std::optional<AppHome> home;
  std::unique_ptr<RunningApp> app;
  std::unique_ptr<UserKeyboard> user;
  std::unique_ptr<TypingWindow> target;
  std::vector<std::string> bindings;
};

TEST_F(WaylandDictation, HoldToTalkOnAKeyBoundInSway) {
  set_mode("ptt");
  bind("--no-repeat", "F8", bound_ctl("press"));
  bind("--release", "F8", bound_ctl("release"));
  ASSERT_TRUE(user->press(KEY_F8));
  expect_state("recording");
  expect_focus_kept_and_overlay_on_its_layer();
  ASSERT_TRUE(speak(kSpeech));
  ASSERT_TRUE(user->release(KEY_F8));
  expect_typed_and_stored();
  expect_state("idle");
}

TEST_F(WaylandDictation, ToggleOnAKeyBoundInSway) {
  set_mode("toggle");
  bind("--no-repeat", "F9", bound_ctl("toggle"));
  ASSERT_TRUE(user->tap(KEY_F9));
  expect_state("recording");
  expect_focus_kept_and_overlay_on_its_layer();
  ASSERT_TRUE(speak(kSpeech));
  ASSERT_TRUE(user->tap(KEY_F9));
  expect_typed_and_stored();
}

// A chord bound for hold-to-talk, the key let go of before the modifier:
// the release binding fires with Ctrl still held, the text is typed while
// the user holds it, and arrives unmodified.
TEST_F(WaylandDictation, TheTextArrivesUnmodifiedWhileTheChordsModifierIsStillHeld) {
  set_mode("ptt");
  bind("--no-repeat", "Ctrl+F10", bound_ctl("press"));
  bind("--release", "Ctrl+F10", bound_ctl("release"));
  ASSERT_TRUE(user->press(KEY_LEFTCTRL));
  ASSERT_TRUE(user->press(KEY_F10));
  expect_state("recording");
  ASSERT_TRUE(speak(kSpeech));
  ASSERT_TRUE(user->release(KEY_F10));
  EXPECT_TRUE(target->shows(kTyped, 60s)) << "the window shows \"" << target->text() << "\"";
  ASSERT_TRUE(user->release(KEY_LEFTCTRL));
  expect_typed_and_stored();
}

}  // namespace
}  // namespace murmurly::testing
