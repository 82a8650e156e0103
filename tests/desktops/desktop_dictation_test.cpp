// Dictation on the desktops most people run, real ones: GNOME (gnome-shell 43
// with its own portal) and KDE Plasma (kwin_wayland 5.27 with its own
// portal), headless in the test session. The real application records the
// virtual microphone, a stand-in cloud service answers with the text, and the
// text goes into a native Wayland GTK field, or an Xwayland one, through the
// desktop's remote-desktop portal after GNOME's dialog has been answered as a
// user would. Every text must arrive exactly, and no key may stay held: the
// user's own typing afterwards (another portal client) must arrive as typed.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "account/mock_hollowpeak.h"
#include "desk.h"
#include "fixtures/real_desktop.h"
#include "fixtures/subprocess.h"
#include "fixtures/temp_dir.h"
#include "platform/linux/portal/remote_desktop_injector.h"
#include "running_app.h"

namespace murmurly::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kTranscribePath = "/v1/voice/transcribe";
constexpr const char* kSpeech = "Testing one two three.";

// 200 characters of plain ASCII with capitals, digits and punctuation: the
// text whose Shift presses the desktops used to scramble.
std::string platform_refusal_text() { return platform::kTypingRefusedText; }

std::string ascii_200() {
  std::string text;
  while (text.size() < 200) text += "The quick brown fox jumps over the lazy dog, 0123456789! ";
  return text.substr(0, 200);
}

class DesktopDictation : public ::testing::TestWithParam<RealDesktop> {
 protected:
  void SetUp() override {
    auto session = DesktopSession::wait_for(GetParam());
    if (!session) GTEST_SKIP() << session.error();
    desktop.emplace(std::move(*session));
    const char* pulse = std::getenv("PULSE_SERVER");
    ASSERT_TRUE(pulse && *pulse) << "needs the test session's microphone (scripts/with-test-env.sh)";
    auto created = AppHome::create(fmt::format("desktop-{}", name_of(GetParam())));
    ASSERT_TRUE(created) << created.error();
    home.emplace(std::move(*created));
    auto answering = desktop->answer_permission_dialogs("share", dir / "dialogs.log");
    ASSERT_TRUE(answering) << answering.error();
    dialogs = std::move(*answering);

    auto environment = desktop->environment();
    environment["HOLLOWPEAK_API_BASE"] = service.base_url();
    auto started = RunningApp::start(MURMURLY_APP, *home, environment, {"main", "overlay"}, {"GDK_BACKEND"});
    ASSERT_TRUE(started) << started.error();
    app = std::move(*started);
    Result<Json> settings = fail("never asked");
    eventually([&] { return (settings = call("get_settings")).has_value(); }, 20s);
    ASSERT_TRUE(settings) << settings.error();
    ASSERT_TRUE(call("set_api_key", Json{{"apiKey", "desktop-dictation-key"}}));
    (*settings)["engine"] = "cloud";
    (*settings)["autoInject"] = true;
    (*settings)["hotkeyMode"] = "toggle";
    ASSERT_TRUE(call("update_settings", Json{{"settings", *settings}}));
  }

  void TearDown() override {
    if (!HasFailure() || !desktop) return;
    if (app) std::cerr << "--- application output ---\n" << app->process().log() << "---\n";
    std::cerr << "--- the desktop's logs are in " << desktop->dir() / "logs" << "\n";
  }

  Result<Json> call(std::string_view command, const Json& args = Json::object()) {
    auto answer = TRY(app->invoke("main", command, args));
    if (answer.value("ok", false) != true) {
      return fail(fmt::format("{} failed: {}", command, json::dump(answer.value("value", Json()))));
    }
    return answer.value("value", Json());
  }

  ProcessResult ctl(const std::string& verb) { return run_process({MURMURLY_CTL, verb}, desktop->environment()); }

  std::string state() {
    auto result = ctl("state");
    return result.exit_code == 0 ? result.out.substr(0, result.out.find('\n')) : "(" + result.err + ")";
  }

  void expect_state(const std::string& wanted) {
    std::string now;
    EXPECT_TRUE(eventually([&] { return (now = state()) == wanted; }, 60s))
        << "the state stays \"" << now << "\", not \"" << wanted << "\"";
  }

  // One dictation by the toggle key's verb; the service hears `text`.
  void dictate(const std::string& text) {
    service.answer(kTranscribePath, {200, json::dump(Json{{"text", text}})});
    ASSERT_EQ(ctl("toggle").exit_code, 0);
    expect_state("recording");
    std::string line;
    EXPECT_TRUE(eventually(
        [&] {
          auto drawn = app->overlay();
          line = drawn ? drawn->value("line", std::string()) : drawn.error();
          return line == "Listening";
        },
        10s))
        << "the overlay says \"" << line << "\" while recording";
    ASSERT_TRUE(speak(kSpeech));
    ASSERT_EQ(ctl("toggle").exit_code, 0);
  }

  std::unique_ptr<TypingWindow> open_target(const WindowPlace& place, const std::string& name) {
    auto window = TypingWindow::open(dir / name, place);
    EXPECT_TRUE(window) << window.error();
    return window ? std::move(*window) : nullptr;
  }

  // The user's own typing after Murmurly's: lowercase stays lowercase when
  // Murmurly left no modifier held in the desktop's keyboard.
  void expect_no_key_held() {
    auto window = open_target(desktop->native_place(), "after.txt");
    ASSERT_TRUE(window);
    const std::filesystem::path text = dir / "lowercase.txt";
    std::ofstream(text) << "plain lowercase words";
    auto typed = desktop->portal_type(text);
    ASSERT_TRUE(typed) << typed.error();
    EXPECT_TRUE(window->shows("plain lowercase words", 20s)) << "the user's next typing came out as \""
                                                             << window->text() << "\"";
  }

  TempDir dir;
  MockHollowpeak service;
  std::optional<DesktopSession> desktop;
  std::optional<AppHome> home;
  std::unique_ptr<HelperProcess> dialogs;
  std::unique_ptr<RunningApp> app;
};

TEST_P(DesktopDictation, TypesExactlyIntoNativeAndXwaylandWindowsAndLeavesNoKeyHeld) {
  const std::string text = ascii_200();
  auto native = open_target(desktop->native_place(), "native.txt");
  ASSERT_TRUE(native);
  dictate(text);
  EXPECT_TRUE(native->shows(text, 60s)) << "the native window shows \"" << native->text() << "\"";
  expect_state("idle");
  auto status = call("get_typing_status");
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ((*status)["backend"], "remote-desktop-portal") << json::dump(*status);
  EXPECT_EQ((*status)["insert"], "type") << json::dump(*status);

  native.reset();
  auto xwayland = open_target(desktop->xwayland_place(), "xwayland.txt");
  ASSERT_TRUE(xwayland);
  dictate("Into an X11 window, exactly: Hello World 42!");
  EXPECT_TRUE(xwayland->shows("Into an X11 window, exactly: Hello World 42!", 60s))
      << "the Xwayland window shows \"" << xwayland->text() << "\"";
  expect_state("idle");
  xwayland.reset();
  expect_no_key_held();
}

// Quitting while a long text is still going in stops it within the grace
// the end of the process gives it, and releases every key it held.
TEST_P(DesktopDictation, QuittingInTheMiddleOfATextLeavesNoKeyHeld) {
  std::string text;
  while (text.size() < 3000) text += "Shift And Capitals Everywhere: ABC def GHI! ";
  auto native = open_target(desktop->native_place(), "long.txt");
  ASSERT_TRUE(native);
  dictate(text);
  ASSERT_TRUE(eventually([&] { return native->text().size() > 20; }, 60s)) << "nothing was typed";
  const auto quit_at = std::chrono::steady_clock::now();
  ASSERT_EQ(ctl("quit").exit_code, 0);
  EXPECT_TRUE(app->process().wait_for_exit(20s).has_value()) << "the application did not quit";
  EXPECT_LT(std::chrono::steady_clock::now() - quit_at, 15s);
  EXPECT_LT(native->text().size(), text.size()) << "the whole text went in: the test proves nothing";
  native.reset();
  expect_no_key_held();
}

// Text the user's layout lacks goes in through the clipboard, and the
// clipboard then holds what the user had put there.
TEST_P(DesktopDictation, PastesWhatTheLayoutLacksAndPutsTheClipboardBack) {
  const std::string text = "Grüße, naïve café — 日本語 ✓ 🙂\nsecond line";
  ASSERT_TRUE(desktop->copy_text("the user's own words"));
  auto native = open_target(desktop->native_place(), "mixed.txt");
  ASSERT_TRUE(native);
  dictate(text);
  EXPECT_TRUE(native->shows(text, 60s)) << "the window shows \"" << native->text() << "\"";
  expect_state("idle");
  auto clipboard = desktop->clipboard_text();
  ASSERT_TRUE(clipboard) << clipboard.error();
  EXPECT_EQ(*clipboard, "the user's own words");
  auto status = call("get_typing_status");
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ((*status)["insert"], "paste") << json::dump(*status);
  EXPECT_EQ((*status)["clipboardRestored"], true) << json::dump(*status);
  native.reset();
  expect_no_key_held();
}

// The paste keys reach the application whatever the user's layout: a
// keysym the layout lacks would be dropped, a fixed key code would be
// another letter (Dvorak); a layout without Latin letters still pastes.
TEST_P(DesktopDictation, PastesOnEveryLayout) {
  Json settings = *call("get_settings");
  settings["insertMethod"] = "paste";
  ASSERT_TRUE(call("update_settings", Json{{"settings", settings}}));
  struct Layout {
    const char* layout;
    const char* variant;
  };
  for (const Layout& layout : {Layout{"de", ""}, Layout{"us", "dvorak"}, Layout{"ru", ""}, Layout{"us", ""}}) {
    SCOPED_TRACE(fmt::format("layout {} {}", layout.layout, layout.variant));
    ASSERT_TRUE(desktop->set_layout(layout.layout, layout.variant));
    auto native = open_target(desktop->native_place(), fmt::format("{}{}.txt", layout.layout, layout.variant));
    ASSERT_TRUE(native);
    const std::string text = fmt::format("Pasted on {} {}: Grüße 🙂", layout.layout, layout.variant);
    dictate(text);
    EXPECT_TRUE(native->shows(text, 60s)) << "the window shows \"" << native->text() << "\"";
    expect_state("idle");
  }
}

// GNOME asks before Murmurly may type. Refused, the dictation stays in the
// history untyped and Murmurly does not ask again by itself; asked again
// from Settings and allowed, the next dictation types.
TEST_P(DesktopDictation, ARefusalIsKeptUntilTheUserAsksAgain) {
  if (GetParam() != RealDesktop::gnome) GTEST_SKIP() << "KDE gives the keyboard without asking";
  dialogs.reset();
  auto refusing = desktop->answer_permission_dialogs("cancel", dir / "refusals.log");
  ASSERT_TRUE(refusing) << refusing.error();
  auto native = open_target(desktop->native_place(), "refused.txt");
  ASSERT_TRUE(native);
  dictate("Not typed without permission");
  expect_state("idle");
  auto status = call("get_typing_status");
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ((*status)["refused"], true) << json::dump(*status);
  EXPECT_EQ((*status)["error"], platform_refusal_text()) << json::dump(*status);
  // The newest dictation first; the desktop's home keeps the earlier tests'.
  auto rows = call("list_history");
  ASSERT_TRUE(rows && !rows->empty()) << (rows ? json::dump(*rows) : rows.error());
  EXPECT_EQ((*rows)[0]["text"], "Not typed without permission") << json::dump(*rows);
  EXPECT_EQ((*rows)[0]["injected"], false);
  EXPECT_EQ(native->text(), "");

  // A second dictation asks nothing: no dialog is answered.
  (*refusing).reset();
  dictate("Still not typed");
  expect_state("idle");
  EXPECT_EQ(native->text(), "");

  auto sharing = desktop->answer_permission_dialogs("share", dir / "shares.log");
  ASSERT_TRUE(sharing) << sharing.error();
  auto asked = call("ask_typing_permission");
  ASSERT_TRUE(asked) << asked.error();
  EXPECT_EQ((*asked)["refused"], false) << json::dump(*asked);
  dictate("Typed once allowed");
  EXPECT_TRUE(native->shows("Typed once allowed", 60s)) << "the window shows \"" << native->text() << "\"";
}

// murmurly-ctl run (a core of its own) whose input ends right after the
// dictation that types: the process ends only once the text is in.
TEST_P(DesktopDictation, ACommandLineRunEndingRightAfterATextDeliversAllOfIt) {
  ASSERT_EQ(ctl("quit").exit_code, 0);
  ASSERT_TRUE(app->process().wait_for_exit(20s).has_value());
  const std::string text = ascii_200();
  service.answer(kTranscribePath, {200, json::dump(Json{{"text", text}})});
  auto native = open_target(desktop->native_place(), "run.txt");
  ASSERT_TRUE(native);
  auto environment = desktop->environment();
  for (const auto& [name, value] : home->environment()) environment[name] = value;
  environment["HOLLOWPEAK_API_BASE"] = service.base_url();
  environment.erase("MURMURLY_TEST_CONTROL");
  // The user speaks while the capture runs.
  std::thread voice([] {
    std::this_thread::sleep_for(1s);
    (void)speak(kSpeech);
  });
  auto run = run_process({MURMURLY_CTL, "run"}, environment, "start_capture\nsleep 4\nstop_capture\n");
  voice.join();
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_TRUE(native->shows(text, 30s)) << "the window shows \"" << native->text() << "\"\n" << run.out << run.err;
}

INSTANTIATE_TEST_SUITE_P(RealDesktops, DesktopDictation, ::testing::Values(RealDesktop::gnome, RealDesktop::kde),
                         [](const auto& param_info) { return std::string(name_of(param_info.param)); });

}  // namespace
}  // namespace murmurly::testing
