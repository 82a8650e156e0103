// The real application with its real pages: what the shell must give the
// program and its pages, end to end.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "window_test.h"
#include "x11_probe.h"

namespace murmurly::testing {
namespace {

using namespace std::chrono_literals;

// BridgeCarriesCoreCommandsBothWays compares the dumped answer with this text character by
// character, so a changed default, an added setting or a different key order has to be carried
// over here at the same place.
constexpr const char* kDefaultSettings =
    R"({"engine":"local","localModel":"ggml-base.en","cloudLanguage":"auto","hotkeyMode":"ptt",)"
    R"("hotkeyBinding":"Alt+Space","inputDevice":null,"autoInject":true,"playSounds":false,)"
    R"("launchAtLogin":false,"overlayPosition":"bottom","fastShortDictations":false,"insertMethod":"auto",)"
    R"("pasteShortcut":"ctrl-v","showLiveText":true})";

// Commands that need the database fail until it has been opened at start-up.
Json invoke_when_ready(RunningApp& app, std::string_view command, const Json& args = Json::object()) {
  // Declared outside the lambda so that the last answer survives the wait. The outcome of the wait
  // itself is not looked at: if the error still stands after 10 s, it is returned and the caller's
  // own checks fail on it.
  Json answer;
  X11Probe::eventually(
      [&] {
        answer = ok_or_fail(app.invoke("main", command, args));
        // Just this one text keeps the wait going. Success or a different error ends it, and so
        // does an answer without `value`, because the null default differs from the text.
        return answer.value("value", Json()) != "database not initialized";
      },
      10s);
  return answer;
}

// Lets one definition of the executable serve both kinds of fixture, the shared and the fresh one;
// the base fixture asks for the path through executable().
template <class Fixture>
class WithApp : public Fixture {
 protected:
  std::filesystem::path executable() const override { return MURMURLY_APP; }
};

// Adds a view from the X server to what the program says about itself, so that visibility, icons
// and focus can be checked from outside the process.
class AppWindows : public WithApp<SharedAppTest> {
 protected:
  void SetUp() override {
    SharedAppTest::SetUp();
    // A fatal assertion in the base SetUp() returns from that function alone, so without this
    // check the code would go on after a failed start.
    if (HasFatalFailure()) return;
    auto x11 = X11Probe::open();
    ASSERT_TRUE(x11) << x11.error();
    x11_.emplace(std::move(*x11));
  }

  Json window(std::string_view label) { return ok_or_fail(app().window_state(label), "window state"); }

  // Empty until SetUp() has opened the display, because opening can fail and is reported there as
  // a test failure.
  std::optional<X11Probe> x11_;
};

TEST_F(AppWindows, StartWithTheMainPageShownAndTheOverlayHidden) {
  Json main = window("main");
  // The defaults here are the opposite of the expected values, so a key missing from the answer
  // fails the check instead of passing it.
  EXPECT_EQ(main.value("visible", false), true);
  EXPECT_EQ(main.value("decorated", true), false);
  Json overlay = window("overlay");
  EXPECT_EQ(overlay.value("exists", false), true);
  EXPECT_EQ(overlay.value("visible", true), false);
  EXPECT_FALSE(x11_->any_viewable_titled("Murmurly Capture"));
  auto icons = x11_->icon_sizes(main.value("x11Id", XWindowId{0}));
  // The order in which the window lists its icons does not matter; sorting the pairs by width,
  // then height, makes the comparison independent of it.
  std::sort(icons.begin(), icons.end());
  EXPECT_EQ(icons, (std::vector<std::pair<int, int>>{{32, 32}, {128, 128}, {256, 256}}))
      << "the window should carry the application icon at every rendered size";

  Json facts = ok_or_fail(app().probe("main", "page_facts"));
  EXPECT_EQ(facts["title"], "Murmurly");
  EXPECT_EQ(facts["href"], "murmurly://app/index.html");
  EXPECT_EQ(facts["bridgeInstalled"], true) << "the page's scripts were served and ran";
  // The overlay has no page: the shell draws it, in the pages' own font.
  Json drawn = ok_or_fail(app().overlay());
  EXPECT_EQ(drawn.value("prepared", false), true) << drawn;
  EXPECT_EQ(drawn.value("line", ""), "Ready");
  EXPECT_EQ(drawn.value("font", ""), "Inter") << "the bundled Inter is not the font drawn with";
  EXPECT_EQ(drawn.value("fonts", 0), 3) << "regular and medium Latin, regular extended Latin";

  Json served = ok_or_fail(app().probe("main", "fetch_own", Json{{"path", "index.html"}}));
  EXPECT_EQ(served["status"], 200);
  EXPECT_TRUE(served["contentSecurityPolicy"].is_string()) << served;
}

TEST_F(AppWindows, BridgeCarriesCoreCommandsBothWays) {
  Json settings = invoke_when_ready(app(), "get_settings");
  EXPECT_EQ(settings["ok"], true) << settings;
  EXPECT_EQ(json::dump(settings["value"]), kDefaultSettings) << "keys in their order, values unchanged";

  // Differs from the command above in capitals alone: names are matched exactly, and the refusal
  // has to quote the name as it was sent.
  Json unknown = ok_or_fail(app().invoke("main", "Get_Settings"));
  EXPECT_EQ(unknown["ok"], false) << unknown;
  EXPECT_NE(unknown.value("value", std::string()).find("Get_Settings"), std::string::npos) << unknown;
}

TEST_F(AppWindows, TheOverlayFollowsItsStateWithoutMovingFocus) {
  const auto main_id = window("main").value("x11Id", XWindowId{0});
  // The focus has to be on the main window before the overlay appears, otherwise the comparison
  // with main_id further down would prove nothing.
  ASSERT_TRUE(X11Probe::eventually([&] { return x11_->active_window() == main_id; }));
  // Reads the events so far just to learn the number of the last one. Counting from there leaves
  // out whatever was sent earlier, so exactly one new event can be demanded below.
  auto before = app().control().events_after(0);
  ASSERT_TRUE(before) << before.error();

  // An unknown state is not refused: the command succeeds, the state goes out as an event and the
  // overlay becomes visible, with an empty line.
  Json answer = ok_or_fail(app().invoke("main", "set_overlay_state", Json{{"state", "foo"}}));
  EXPECT_EQ(answer["ok"], true) << answer;
  auto delivered = app().control().events_after(before->last);
  ASSERT_TRUE(delivered) << delivered.error();
  ASSERT_EQ(delivered->list.size(), 1u) << delivered->list;
  EXPECT_EQ(json::dump(delivered->list[0]["payload"]), R"({"state":"foo"})");
  EXPECT_TRUE(X11Probe::eventually([&] { return window("overlay").value("visible", false); }));
  Json drawn = ok_or_fail(app().overlay());
  EXPECT_EQ(drawn.value("state", ""), "foo");
  // The default "?" keeps a missing line apart from an empty one, which is the expected answer.
  EXPECT_EQ(drawn.value("line", "?"), "") << "an unknown state has no line";

  ok_or_fail(app().invoke("main", "set_overlay_state", Json{{"state", "recording"}}));
  EXPECT_TRUE(X11Probe::eventually([&] { return ok_or_fail(app().overlay()).value("line", "") == "Listening"; }));
  // Polling cannot show that something does not happen, as it would succeed at once. The pause
  // gives a late change of focus time to occur before the window is compared.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(x11_->active_window(), main_id) << "the overlay took keyboard focus";
  EXPECT_TRUE(x11_->any_viewable_titled("Murmurly Capture"));

  ok_or_fail(app().invoke("main", "set_overlay_state", Json{{"state", "idle"}}));
  EXPECT_TRUE(X11Probe::eventually([&] { return !x11_->any_viewable_titled("Murmurly Capture"); }));
}

TEST_F(AppWindows, NavigationAwayFromTheAppIsBlocked) {
  Json result = ok_or_fail(
      app().probe("main", "navigate", Json{{"how", "location"}, {"url", "https://hollowpeak.dev/login"}}));
  EXPECT_EQ(result["href"], "murmurly://app/index.html");
}

// Its test calls launch() itself, twice, to see what one run leaves behind for the next.
class AppRestart : public WithApp<FreshAppTest> {};

TEST_F(AppRestart, RemembersLocalStorageAndShowsTheDefaultSettings) {
  launch();
  // A fatal failure inside launch() ends launch() but not the test, so the test has to stop here
  // before it uses a program that is not running.
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(ok_or_fail(app().probe("main", "local_storage", Json{{"key", "mr-skip-onboarding"}, {"value", "1"}})),
            "1");
  // The first run must have ended before the second begins, so that the value read later comes
  // from storage and not from a process still holding it.
  auto exit_code = app().close_main_window();
  ASSERT_TRUE(exit_code) << exit_code.error();
  EXPECT_EQ(*exit_code, 0) << app().process().log();

  launch();
  ASSERT_FALSE(HasFatalFailure());
  // No value is passed this time, so the "1" must be the one written by the first run.
  EXPECT_EQ(ok_or_fail(app().probe("main", "local_storage", Json{{"key", "mr-skip-onboarding"}})), "1");
  // Skipping onboarding shows the main layout, whose sidebar shows the settings.
  Json hotkey = ok_or_fail(app().probe(
      "main", "text_of", Json{{"testId", "sidebar-hotkey"}, {"expected", "Alt+Space"}, {"waitMs", 15000}}));
  EXPECT_EQ(hotkey["text"], "Alt+Space");
  // Needs no wait of its own: the check above has already waited up to 15 s for text in the same
  // sidebar.
  Json engine = ok_or_fail(app().probe("main", "text_of", Json{{"testId", "sidebar-engine"}}));
  EXPECT_EQ(engine["text"], "Local");
  exit_code = app().close_main_window();
  ASSERT_TRUE(exit_code) << exit_code.error();
  EXPECT_EQ(*exit_code, 0);
}

// The program loads its core from a module of its own once the window is up;
// an installation without it must say so and end, not sit on its loading
// screen.
TEST(AppWithoutItsCore, EndsWithAReadableError) {
  auto home = AppHome::create("nocore");
  ASSERT_TRUE(home) << home.error();
  const auto lone_program = home->root() / "bin" / "murmurly";
  std::filesystem::create_directories(lone_program.parent_path());
  // Copying the program alone into a new folder leaves it without the core module beside it.
  std::filesystem::copy_file(MURMURLY_APP, lone_program);
  // Started as a plain process instead of through a fixture, because this program is expected to
  // end and not to come up.
  Launch launch;
  launch.executable = lone_program;
  launch.environment = home->environment();
  launch.log_file = home->log_file();
  auto process = AppProcess::start(launch);
  ASSERT_TRUE(process) << process.error();
  const auto exit_code = process->wait_for_exit(60s);
  ASSERT_TRUE(exit_code) << "still running: " << process->log();
  EXPECT_EQ(*exit_code, 1);
  // Compares the message up to the first path that was tried, the one beside the program, and
  // leaves open what follows it.
  EXPECT_NE(process->log().find("error while running Murmurly: cannot load the application's core: neither " +
                                (lone_program.parent_path() / "murmurly-core.so").string()),
            std::string::npos)
      << process->log();
}

}  // namespace
}  // namespace murmurly::testing
