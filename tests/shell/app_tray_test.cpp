// The application as a citizen of a desktop with a tray, against a stand-in
// panel on the test session's bus (tests/support/stand_in_tray.cpp): its
// icon and menu, closing to the tray and coming back, the one notification,
// a start at login with the tray appearing late or never, and where the
// overlay shows.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "bus_names.h"
#include "stand_in_tray.h"
#include "window_test.h"
#include "x11_probe.h"

namespace murmurly::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kNoticeSummary = "Murmurly is still running";

class AppTray : public FreshAppTest {
 protected:
  fs::path executable() const override { return MURMURLY_APP; }

  void TearDown() override {
    FreshAppTest::TearDown();
    app_.reset();  // before the tray: the application must not see the panel go
    tray_.reset();
  }

  void start_tray(bool with_host) {
    auto tray = StandInTray::start(MURMURLY_STAND_IN_TRAY, home().root() / "tray.log", with_host);
    ASSERT_TRUE(tray) << tray.error();
    tray_ = std::move(*tray);
  }

  // Starts the application and waits until its icon is in the tray.
  void launch_into_tray() {
    launch();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(X11Probe::eventually([&] { return tray_->items() && tray_->items()->size() == 1; }, 10s))
        << "the icon never registered";
    // The application asks whether a host shows items right after
    // registering; its answer comes in a moment.
    std::this_thread::sleep_for(1s);
  }

  void close_main() {
    Json close{{"id", 1}, {"shell", "window.close"}};
    (void)app().post("main", Json::array({json::dump(close)}), Json::array(), 0ms);
  }

  Json window(std::string_view label) { return ok_or_fail(app().window_state(label), "window state"); }
  bool main_released() {
    auto state = app().window_state("main");
    return state && !state->value("exists", true);
  }
  std::string dictation_state() {
    Json answer = ok_or_fail(app().call_core("get_dictation_state"));
    return answer.value("value", std::string());
  }
  // The web engine's processes the application started (its web process,
  // WebKit's network process), by name.
  std::vector<std::string> web_processes() {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      std::ifstream stat_file(entry.path() / "stat");
      std::string pid, name, state;
      long parent = 0;
      if (!(stat_file >> pid >> name >> state >> parent)) continue;
      if (parent == app().process().pid() && name.starts_with("(WebKit")) found.push_back(name);
    }
    return found;
  }
  std::size_t notices() {
    auto shown = tray_->notifications();
    return shown ? shown->size() : 0;
  }
  fs::path notice_marker() const { return home().config_home() / "dev.murmurly.app" / "tray-notice-shown"; }

  std::unique_ptr<StandInTray> tray_;
};

TEST_F(AppTray, TheIconShowsTheStateAndItsMenuStartsStopsAndQuits) {
  start_tray(true);
  launch_into_tray();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_TRUE((*tray_->items())[0].starts_with("org.kde.StatusNotifierItem-")) << (*tray_->items())[0];
  EXPECT_EQ(*tray_->menu_labels(), (std::vector<std::string>{"Start dictation", "Open Murmurly", "-", "Quit"}));
  EXPECT_EQ(*tray_->tooltip(), "Murmurly: Ready");
  auto pixmaps = tray_->icon_pixmaps();
  ASSERT_TRUE(pixmaps) << pixmaps.error();
  EXPECT_GE(pixmaps->first, 1u);
  EXPECT_GE(pixmaps->second, 32);

  ASSERT_TRUE(tray_->click("Start dictation"));
  EXPECT_TRUE(X11Probe::eventually([&] { return dictation_state() == "recording"; }, 10s)) << dictation_state();
  EXPECT_TRUE(X11Probe::eventually([&] { return *tray_->tooltip() == "Murmurly: Listening"; }, 5s));
  EXPECT_EQ((*tray_->menu_labels())[0], "Stop dictation");

  // Nothing was said: the dictation ends on the silence error.
  ASSERT_TRUE(tray_->click("Stop dictation"));
  EXPECT_TRUE(X11Probe::eventually([&] { return dictation_state() == "error"; }, 20s)) << dictation_state();
  EXPECT_TRUE(X11Probe::eventually([&] { return *tray_->tooltip() == "Murmurly: Error"; }, 5s));
  EXPECT_EQ((*tray_->menu_labels())[0], "Start dictation");

  ASSERT_TRUE(tray_->click("Quit"));
  EXPECT_EQ(app().process().wait_for_exit(30s), std::optional<int>(0)) << app().process().log();
  EXPECT_TRUE(wait_until_unowned(kAppBusName));
  EXPECT_TRUE(X11Probe::eventually([&] { return tray_->items() && tray_->items()->empty(); }, 10s));
}

TEST_F(AppTray, ClosingGoesToTheTrayWithOneNoticeEverAndOpenBringsTheWindowBack) {
  start_tray(true);
  launch_into_tray();
  ASSERT_FALSE(HasFatalFailure());
  // A setting changed through the page before the window goes, and the
  // page's own storage (onboarding done).
  EXPECT_EQ(ok_or_fail(app().probe("main", "local_storage", Json{{"key", "mr-skip-onboarding"}, {"value", "1"}})),
            "1");
  Json settings = ok_or_fail(app().invoke("main", "get_settings"))["value"];
  settings["engine"] = "cloud";
  ASSERT_TRUE(ok_or_fail(app().invoke("main", "update_settings", Json{{"settings", settings}})).value("ok", false));
  EXPECT_FALSE(web_processes().empty());
  close_main();
  ASSERT_TRUE(X11Probe::eventually([&] { return main_released(); }, 10s)) << "the main window was not released";
  EXPECT_TRUE(app().process().running());
  EXPECT_TRUE(X11Probe::eventually([&] { return notices() == 1; }, 10s));
  EXPECT_EQ(tray_->notifications()->at(0).first, kNoticeSummary);
  EXPECT_TRUE(X11Probe::eventually([&] { return fs::exists(notice_marker()); }, 5s));
  // No web engine waits in the tray: the page's web process and WebKit's
  // network process end with the window.
  EXPECT_TRUE(X11Probe::eventually([&] { return web_processes().empty(); }, 10s))
      << "still running: " << ::testing::PrintToString(web_processes());
  // The shortcut's work goes on while the window is away.
  Json status = ok_or_fail(app().call_core("get_shortcut_status"));
  EXPECT_TRUE(status.value("ok", false)) << json::dump(status);
  // A dictation from the tray shows the overlay and starts no web process.
  ASSERT_TRUE(tray_->click("Start dictation"));
  EXPECT_TRUE(X11Probe::eventually([&] { return dictation_state() == "recording"; }, 10s)) << dictation_state();
  EXPECT_TRUE(X11Probe::eventually([&] {
    return window("overlay").value("visible", false) && ok_or_fail(app().overlay()).value("line", "") == "Listening";
  }, 5s));
  ASSERT_TRUE(tray_->click("Stop dictation"));
  EXPECT_TRUE(X11Probe::eventually([&] { return dictation_state() == "error"; }, 20s)) << dictation_state();
  EXPECT_TRUE(web_processes().empty()) << "a dictation from the tray started " << ::testing::PrintToString(web_processes());

  // The window comes back with a new page, which reads what it shows from
  // the core.
  ASSERT_TRUE(tray_->click("Open Murmurly"));
  ASSERT_TRUE(X11Probe::eventually([&] { return window("main").value("visible", false); }, 10s));
  ASSERT_TRUE(app().control().wait_loaded("main"));
  EXPECT_EQ(ok_or_fail(app().probe("main", "page_ready")), "ready");
  EXPECT_FALSE(web_processes().empty());
  Json engine = ok_or_fail(
      app().probe("main", "text_of", Json{{"testId", "sidebar-engine"}, {"expected", "Cloud"}, {"waitMs", 15000}}));
  EXPECT_EQ(engine["text"], "Cloud") << "the page did not show the setting changed before the window went";

  close_main();
  ASSERT_TRUE(X11Probe::eventually([&] { return main_released(); }, 10s));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(notices(), 1u) << "told twice";

  // Remembered in the configuration folder: the next run says nothing either.
  ASSERT_TRUE(tray_->click("Quit"));
  ASSERT_EQ(app().process().wait_for_exit(30s), std::optional<int>(0));
  launch_into_tray();
  ASSERT_FALSE(HasFatalFailure());
  close_main();
  ASSERT_TRUE(X11Probe::eventually([&] { return main_released(); }, 10s));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(notices(), 1u);

  // The tray goes: closing quits again.
  ASSERT_TRUE(tray_->click("Open Murmurly"));
  ASSERT_TRUE(app().control().wait_loaded("main"));
  ASSERT_TRUE(tray_->set_host(false));
  std::this_thread::sleep_for(1s);
  close_main();
  EXPECT_EQ(app().process().wait_for_exit(30s), std::optional<int>(0)) << app().process().log();
}

TEST_F(AppTray, WithoutATrayHostClosingQuits) {
  start_tray(false);  // a watcher, but nothing that shows items
  launch_into_tray();
  ASSERT_FALSE(HasFatalFailure());
  close_main();
  EXPECT_EQ(app().process().wait_for_exit(30s), std::optional<int>(0)) << app().process().log();
  EXPECT_EQ(notices(), 0u);
}

// A start at login (--hidden) keeps the window away when a tray shows the
// application within 10 s, even one that starts after it; another such start
// leaves the running one alone.
TEST_F(AppTray, AHiddenStartStaysInATrayThatAppearsLate) {
  // The program's patience runs from its start, whatever its pages do
  // meanwhile: the tray comes a second later, and the check follows once
  // the patience is over.
  const auto started = std::chrono::steady_clock::now();
  auto app = RunningApp::start(MURMURLY_APP, home(), {}, {}, {}, {"--hidden"});
  ASSERT_TRUE(app) << app.error();
  app_ = std::move(*app);
  EXPECT_TRUE(main_released());
  std::this_thread::sleep_until(started + 1s);
  start_tray(true);
  ASSERT_TRUE(X11Probe::eventually([&] { return tray_->items() && tray_->items()->size() == 1; }, 10s));
  ASSERT_TRUE(app_->control().wait_loaded("overlay"));
  EXPECT_TRUE(web_processes().empty()) << "a start at login started " << ::testing::PrintToString(web_processes());
  std::this_thread::sleep_until(started + 14s);
  EXPECT_TRUE(main_released()) << "the main window showed although the tray did";

  Launch again;
  again.executable = MURMURLY_APP;
  again.arguments = {"--hidden"};
  again.environment = home().environment();
  again.log_file = home().root() / "again.log";
  again.is_application = false;  // it starts while the first one runs
  auto second = AppProcess::start(again);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->wait_for_exit(20s), std::optional<int>(0)) << second->log();
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(main_released()) << "a hidden start showed the running one's window";

  ASSERT_TRUE(tray_->click("Quit"));
  EXPECT_EQ(app_->process().wait_for_exit(30s), std::optional<int>(0));
}

TEST_F(AppTray, AHiddenStartWithoutATrayShowsTheWindowAfterAll) {
  auto app = RunningApp::start(MURMURLY_APP, home(), {}, {"overlay"}, {}, {"--hidden"});
  ASSERT_TRUE(app) << app.error();
  app_ = std::move(*app);
  EXPECT_TRUE(main_released());
  ASSERT_TRUE(X11Probe::eventually([&] { return window("main").value("visible", false); }, 20s))
      << "the window never showed";
  ASSERT_TRUE(app_->control().wait_loaded("main"));
  EXPECT_EQ(ok_or_fail(app_->probe("main", "page_ready")), "ready");
}

// On X11 the overlay shows centred along the chosen edge of the monitor
// holding the pointer, a margin away from it.
TEST_F(AppTray, TheOverlayShowsAtTheChosenEdge) {
  launch();
  ASSERT_FALSE(HasFatalFailure());
  auto x11 = X11Probe::open();
  ASSERT_TRUE(x11) << x11.error();
  const auto screen = x11->screen();
  x11->move_pointer(screen.width / 3, screen.height / 2);
  Json settings = ok_or_fail(app().invoke("main", "get_settings"))["value"];
  for (const char* position : {"top", "bottom", "sideways"}) {
    settings["overlayPosition"] = position;
    ASSERT_TRUE(ok_or_fail(app().invoke("main", "update_settings", Json{{"settings", settings}})).value("ok", false));
    ASSERT_TRUE(ok_or_fail(app().invoke("main", "set_overlay_state", Json{{"state", "recording"}})).value("ok", false));
    std::optional<X11Probe::Geometry> shown;
    ASSERT_TRUE(X11Probe::eventually([&] {
      for (auto id : x11->windows_titled("Murmurly Capture"))
        if (x11->is_viewable(id)) shown = x11->geometry(id);
      return shown.has_value();
    }, 10s)) << position;
    EXPECT_EQ(shown->x, (screen.width - shown->width) / 2) << position;
    const int margin = 48;
    EXPECT_EQ(shown->y, std::string(position) == "top" ? margin : screen.height - shown->height - margin) << position;
    ASSERT_TRUE(ok_or_fail(app().invoke("main", "set_overlay_state", Json{{"state", "idle"}})).value("ok", false));
    ASSERT_TRUE(X11Probe::eventually([&] { return !x11->any_viewable_titled("Murmurly Capture"); }, 10s));
  }
}

}  // namespace
}  // namespace murmurly::testing
