// The main window and the overlay as the window manager and the user see them.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "harness_test.h"
#include "x11_probe.h"

namespace murmurly::testing {
namespace {

using namespace std::chrono_literals;

// Adds a connection of the test's own to the X server, so that what the application reports about
// its windows can be compared with what the server shows.
class ShellWindows : public HarnessTest {
 protected:
  void SetUp() override {
    HarnessTest::SetUp();
    // A failed ASSERT in the base only returns from the base's own function, so without this check
    // the set-up would go on to launch.
    if (HasFatalFailure()) return;
    auto x11 = X11Probe::open();
    ASSERT_TRUE(x11) << x11.error();
    x11_.emplace(std::move(*x11));
    // Launched last, once the probe is open, so a missing X connection is reported before any
    // program starts.
    launch();
  }

  Json window(std::string_view label) { return ok_or_fail(app().window_state(label), "window state"); }

  XWindowId main_window() { return window("main").value("x11Id", XWindowId{0}); }

  // The ASSERT here ends only this helper; the calling test carries on with the failure recorded.
  void set_overlay_state(const std::string& state) {
    Json answer = ok_or_fail(app().invoke("main", "set_overlay_state", Json{{"state", state}}));
    ASSERT_EQ(answer.value("ok", false), true) << answer;
  }

  bool overlay_visible() { return window("overlay").value("visible", false); }

  std::optional<X11Probe> x11_;
};

TEST_F(ShellWindows, StartWithAFocusedUndecoratedMainWindowAndAHiddenOverlay) {
  // Every fallback passed to `value` differs from what is expected, so a field missing from the
  // answer fails the check instead of passing unnoticed.
  Json main = window("main");
  EXPECT_EQ(main.value("visible", false), true);
  EXPECT_EQ(main.value("decorated", true), false);
  EXPECT_EQ(main.value("resizable", false), true);
  EXPECT_EQ(main.value("width", 0), 1100);
  EXPECT_EQ(main.value("height", 0), 740);
  EXPECT_EQ(main.value("title", ""), "Murmurly");
  // Focus is granted by the window manager some time after the window appears, so this is polled
  // and not read once.
  EXPECT_TRUE(X11Probe::eventually([&] { return x11_->active_window() == main_window(); }))
      << "the main window takes focus when it appears";

  const auto frame = x11_->geometry(main_window());
  ASSERT_TRUE(frame);
  const auto screen = x11_->screen();
  // Compares the centre points of window and screen; 40 pixels of slack leave room for a window
  // manager that shifts the window a little.
  EXPECT_NEAR(frame->x + frame->width / 2, screen.width / 2, 40) << "centred";
  EXPECT_NEAR(frame->y + frame->height / 2, screen.height / 2, 40) << "centred";

  Json overlay = window("overlay");
  EXPECT_EQ(overlay.value("exists", false), true);
  EXPECT_EQ(overlay.value("visible", true), false);
  EXPECT_EQ(overlay.value("decorated", true), false);
  EXPECT_EQ(overlay.value("resizable", true), false);
  EXPECT_EQ(overlay.value("skipTaskbar", false), true);
  EXPECT_EQ(overlay.value("acceptFocus", true), false);
  EXPECT_EQ(overlay.value("title", ""), "Murmurly Capture");
  // Never mapped, not even for a moment: the X server has no window of that
  // title on screen during the first second either.
  for (int check = 0; check < 10; ++check) {
    EXPECT_FALSE(x11_->any_viewable_titled("Murmurly Capture"));
    std::this_thread::sleep_for(100ms);
  }
}

TEST_F(ShellWindows, MainWindowIsResizedFromItsEdgeDownToItsMinimumSize) {
  const XWindowId main = main_window();
  const auto before = x11_->geometry(main);
  ASSERT_TRUE(before);
  // Two pixels inside the bottom-right corner, so that the press lands on the resize border and
  // not outside the window.
  const int corner_x = before->x + before->width - 2;
  const int corner_y = before->y + before->height - 2;
  // From 1100 x 740 this drag asks for 500 x 240, well below the minimum on both axes, so the size
  // has to stop at 880 x 580.
  x11_->drag(corner_x, corner_y, corner_x - 600, corner_y - 500);
  EXPECT_TRUE(X11Probe::eventually([&] {
    const auto now = x11_->geometry(main);
    return now && now->width == 880 && now->height == 580;
  })) << "ends at the minimum size, not smaller";

  // Measured again because the corner has moved with the resize.
  const auto small = x11_->geometry(main);
  ASSERT_TRUE(small);
  // The pointer travels from -2 to +98 and from -2 to +48, that is 100 by 50 pixels: 880 + 100 =
  // 980 and 580 + 50 = 630. Growing again shows that the minimum did not leave the window stuck.
  x11_->drag(small->x + small->width - 2, small->y + small->height - 2, small->x + small->width + 98,
             small->y + small->height + 48);
  EXPECT_TRUE(X11Probe::eventually([&] {
    const auto now = x11_->geometry(main);
    return now && now->width == 980 && now->height == 630;
  }));
}

TEST_F(ShellWindows, TitleBarDragMovesTheMainWindow) {
  const XWindowId main = main_window();
  const auto before = x11_->geometry(main);
  ASSERT_TRUE(before);
  // The fixture page's title bar asks for a move on every press.
  x11_->drag(before->x + 300, before->y + 18, before->x + 420, before->y + 98);
  // The window must follow the pointer exactly: 420 - 300 = 120 across and 98 - 18 = 80 down.
  EXPECT_TRUE(X11Probe::eventually([&] {
    const auto now = x11_->geometry(main);
    return now && now->x == before->x + 120 && now->y == before->y + 80;
  }));
}

TEST_F(ShellWindows, PageControlsMaximizeAndMinimizeTheirWindow) {
  Json answer = ok_or_fail(app().shell_operation("main", "window.toggleMaximize"));
  EXPECT_EQ(answer.value("ok", false), true);
  EXPECT_TRUE(X11Probe::eventually([&] { return window("main").value("maximized", false); }));
  ok_or_fail(app().shell_operation("main", "window.toggleMaximize"));
  // The fallback is true here and false above, so an answer without the field counts neither as
  // maximized nor as restored.
  EXPECT_TRUE(X11Probe::eventually([&] { return !window("main").value("maximized", true); }));

  const XWindowId main = main_window();
  answer = ok_or_fail(app().shell_operation("main", "window.minimize"));
  EXPECT_EQ(answer.value("ok", false), true);
  // Asks the X server and not the application, since an iconified window is one the server no
  // longer shows.
  EXPECT_TRUE(X11Probe::eventually([&] { return !x11_->is_viewable(main); })) << "iconified";
}

struct FocusCase {
  // Becomes the last part of the test's name, so it must be unique and hold only letters, digits
  // and underscores.
  const char* name;
  bool focus_elsewhere;  // a window of another application has focus
};

class OverlayFocus : public ShellWindows, public ::testing::WithParamInterface<FocusCase> {};

TEST_P(OverlayFocus, ShowingTheOverlayLeavesKeyboardFocusWhereItWas) {
  // `focused` is the window that must hold focus throughout: the main window, or the foreign one
  // opened below.
  XWindowId focused = main_window();
  if (GetParam().focus_elsewhere) {
    auto other = x11_->open_focused_window("Text editor being dictated into");
    ASSERT_TRUE(other) << other.error();
    focused = *other;
  }
  // Focus has to settle before the overlay is shown; otherwise a late change from the launch or
  // the new window would look like one caused by the overlay.
  ASSERT_TRUE(X11Probe::eventually([&] { return x11_->active_window() == focused; }));

  set_overlay_state("recording");
  ASSERT_TRUE(X11Probe::eventually([&] { return overlay_visible(); }));
  EXPECT_TRUE(X11Probe::eventually([&] { return x11_->any_viewable_titled("Murmurly Capture"); }));
  EXPECT_TRUE(X11Probe::eventually([&] { return window("overlay").value("keepAbove", false); })) << "always on top";
  // It only shows: a click on it goes to the window below, and so cannot
  // focus it either.
  EXPECT_FALSE(x11_->takes_pointer_input(window("overlay").value("x11Id", XWindowId{0})));
  // Give the window manager time to (wrongly) move focus before checking.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(x11_->active_window(), focused);
  EXPECT_EQ(window("overlay").value("hasFocus", true), false);
  // The main window has focus exactly when no other application was given it.
  EXPECT_EQ(window("main").value("hasFocus", false), !GetParam().focus_elsewhere);

  // Goes from one visible state to another without passing through "idle", so the overlay is
  // already on screen when it is asked to show again.
  set_overlay_state("transcribing");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(x11_->active_window(), focused) << "a second show takes no focus either";

  set_overlay_state("idle");
  EXPECT_TRUE(X11Probe::eventually([&] { return !overlay_visible(); }));
  EXPECT_TRUE(X11Probe::eventually([&] { return !x11_->any_viewable_titled("Murmurly Capture"); }));
}

INSTANTIATE_TEST_SUITE_P(Focus, OverlayFocus,
                         ::testing::Values(FocusCase{"OnTheMainWindow", false}, FocusCase{"OnAnotherApplication", true}),
                         [](const auto& test) { return std::string(test.param.name); });

TEST_F(ShellWindows, ClosingTheMainWindowEndsTheProcessCleanlyWithAnswersStillPending) {
  // A slow command is still running when the window closes; its late answer
  // must find no page and do no harm.
  Json slow = Json{{"id", 1}, {"cmd", "echo_later"}, {"args", Json{{"delayMs", 800}}}};
  // Asserted, because the close below proves nothing about pending answers unless the command was
  // really handed over.
  ASSERT_TRUE(app().post("main", Json::array({json::dump(slow)}), Json::array(), 0ms));
  const auto exit_code = app().close_main_window();
  ASSERT_TRUE(exit_code) << exit_code.error();
  EXPECT_EQ(*exit_code, 0) << app().process().log();
}

// The overlay is drawn by the shell: the main page's web process is the only
// one.
TEST_F(ShellWindows, OneWebProcessServesTheMainPage) {
  // Counts the direct children of the application by reading /proc/<pid>/stat, whose first four
  // fields are the pid, the name in parentheses, the state and the parent's pid.
  int web_processes = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat_file(entry.path() / "stat");
    std::string pid, name, state;
    long parent = 0;
    // Skips entries that are not processes, processes that ended meanwhile, and names containing
    // spaces, which shift the fields so that no number is read for the parent.
    if (!(stat_file >> pid >> name >> state >> parent)) continue;
    // The kernel cuts process names to 15 characters, which is why the name stops at "Proces".
    if (parent == app().process().pid() && name.starts_with("(WebKitWebProces")) ++web_processes;
  }
  EXPECT_EQ(web_processes, 1);
}

TEST_F(ShellWindows, ControlSocketIsPrivateToTheUser) {
  struct stat info {};
  ASSERT_EQ(::stat(home().control_socket().c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for group or others.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// A plain TEST and not one of the fixtures, because those insist on a display and launch the
// application as one that comes up.
TEST(ShellWithoutDisplay, FailsWithAReadableError) {
  auto home = AppHome::create("nodisplay");
  ASSERT_TRUE(home) << home.error();
  Launch launch;
  launch.executable = MURMURLY_SHELL_HARNESS;
  launch.environment = home->environment();
  // Both variables are removed, so neither an X nor a Wayland display can be found through the
  // environment the tests run in.
  launch.unset = {"DISPLAY", "WAYLAND_DISPLAY"};
  launch.log_file = home->log_file();
  auto process = AppProcess::start(launch);
  ASSERT_TRUE(process) << process.error();
  const auto exit_code = process->wait_for_exit(10s);
  ASSERT_TRUE(exit_code);
  EXPECT_NE(*exit_code, 0);
  EXPECT_NE(process->log().find("cannot open display: no DISPLAY is set"), std::string::npos) << process->log();
  // A start that failed must not leave a control socket behind in the home.
  EXPECT_FALSE(std::filesystem::exists(home->control_socket()));
}

}  // namespace
}  // namespace murmurly::testing
