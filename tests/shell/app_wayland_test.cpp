// The real application on a Wayland desktop (headless sway of the test
// session): native Wayland windows where the compositor has layer-shell, the
// overlay a layer surface that never takes the focus; X11 windows where
// GDK_BACKEND asks for them or the compositor has no layer-shell.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "fixtures/helper_process.h"
#include "fixtures/temp_dir.h"
#include "bus_names.h"
#include "fixtures/wayland_desktop.h"
#include "window_test.h"

namespace murmurly::testing {
namespace {

using namespace std::chrono_literals;

// The nodes of sway's tree that are application windows.
std::vector<Json> sway_windows() {
  std::vector<Json> windows;
  auto tree = swaymsg({"-t", "get_tree"});
  if (!tree) return windows;
  std::vector<const Json*> todo = {&*tree};
  while (!todo.empty()) {
    const Json* node = todo.back();
    todo.pop_back();
    if (node->contains("pid") && node->value("type", "") != "output") windows.push_back(*node);
    for (const char* children : {"nodes", "floating_nodes"}) {
      if (!node->contains(children)) continue;
      for (const auto& child : (*node)[children]) todo.push_back(&child);
    }
  }
  return windows;
}

std::optional<Json> sway_window_titled(const std::string& title) {
  for (auto& window : sway_windows()) {
    if (window.value("name", "") == title) return window;
  }
  return std::nullopt;
}

class AppOnWayland : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_wayland_desktop()) GTEST_SKIP() << kNeedsWaylandDesktop;
    auto free = wait_until_unowned(kAppBusName);
    ASSERT_TRUE(free) << free.error();
    auto created = AppHome::create("wayland");
    ASSERT_TRUE(created) << created.error();
    home.emplace(std::move(*created));
  }

  void TearDown() override {
    if (HasFailure() && app) std::cerr << "--- program output ---\n" << app->process().log() << "---\n";
  }

  // Starts the application as a sway session starts it; `environment` adds
  // to or replaces that.
  void launch(std::map<std::string, std::string> environment = {}) {
    auto session = wayland_session_environment();
    for (auto& [name, value] : environment) session[name] = value;
    std::vector<std::string> unset;
    if (!session.contains("GDK_BACKEND")) unset.push_back("GDK_BACKEND");
    auto started = RunningApp::start(MURMURLY_APP, *home, session, {"main", "overlay"}, unset);
    ASSERT_TRUE(started) << started.error();
    app = std::move(*started);
  }

  Json window(std::string_view label) { return ok_or_fail(app->window_state(label), "window state"); }

  std::optional<AppHome> home;
  std::unique_ptr<RunningApp> app;
};

TEST_F(AppOnWayland, WindowsAreNativeWaylandWindowsAndTheOverlayALayerSurface) {
  launch();
  Json main = window("main");
  EXPECT_EQ(main.value("visible", false), true);
  EXPECT_EQ(main.value("decorated", true), false);
  EXPECT_EQ(main.value("resizable", false), true);
  EXPECT_EQ(main.value("layerSurface", true), false);
  EXPECT_EQ(main.value("x11Id", 1), 0) << "not an X11 window";
  auto in_sway = sway_window_titled("Murmurly");
  ASSERT_TRUE(in_sway) << "sway lists no window \"Murmurly\"";
  EXPECT_EQ(in_sway->value("shell", ""), "xdg_shell");
  EXPECT_EQ(in_sway->value("app_id", ""), "dev.murmurly.app");

  Json overlay = window("overlay");
  EXPECT_EQ(overlay.value("visible", true), false);
  EXPECT_EQ(overlay.value("layerSurface", false), true);
}

// The overlay shows while the user dictates into another application: that
// application keeps the keyboard focus, and the overlay is no window of the
// compositor's tree that could take it.
TEST_F(AppOnWayland, TheOverlayShowsWithoutTakingTheFocus) {
  launch();
  TempDir dir;
  auto target = TypingWindow::open(dir / "typed.txt", wayland_window_place());
  ASSERT_TRUE(target) << target.error();
  for (const char* state : {"recording", "transcribing", "error"}) {
    SCOPED_TRACE(state);
    Json shown = ok_or_fail(app->invoke("main", "set_overlay_state", Json{{"state", state}}));
    ASSERT_EQ(shown.value("ok", false), true) << json::dump(shown);
    EXPECT_TRUE(eventually([&] { return window("overlay").value("visible", false); }, 5s));
    auto focused = focused_node();
    ASSERT_TRUE(focused) << focused.error();
    ASSERT_TRUE(focused->has_value()) << "nothing has the focus";
    EXPECT_EQ((**focused).value("name", ""), (*target)->title());
    EXPECT_FALSE(sway_window_titled("Murmurly Capture")) << "the overlay is a window of sway's tree";
  }
  // Words grow it while it stays anchored to its edge alone (the compositor
  // centres it there), and the focus stays where it was.
  ok_or_fail(app->invoke("main", "set_overlay_state", Json{{"state", "recording"}}));
  ASSERT_TRUE(app->control().emit("live-text", Json{{"text", "words while the user speaks, the end of them shown"}}));
  Json drawn;
  EXPECT_TRUE(eventually([&] { return (drawn = ok_or_fail(app->overlay())).value("wordLines", 0) >= 1; }, 5s));
  EXPECT_GT(drawn.value("height", 0), 88);
  EXPECT_EQ(drawn.value("composited", false), true) << "the compositor blends it: a transparent background";
  EXPECT_TRUE(eventually([&] { return window("overlay").value("height", 0) == drawn.value("height", -1); }, 5s))
      << json::dump(window("overlay"));
  Json overlay = window("overlay");
  EXPECT_EQ(overlay.value("width", 0), drawn.value("width", -1));
  EXPECT_EQ(overlay.value("layerEdge", ""), "bottom");
  EXPECT_EQ(overlay.value("layerMargin", 0), 48);
  auto focused = focused_node();
  ASSERT_TRUE(focused && focused->has_value());
  EXPECT_EQ((**focused).value("name", ""), (*target)->title()) << "the growing overlay took the focus";
  ASSERT_TRUE(app->control().emit("live-text", Json{{"text", ""}}));
  EXPECT_TRUE(eventually([&] { return window("overlay").value("height", 0) == 88; }, 5s));
  EXPECT_EQ(window("overlay").value("width", 0), 240);
  ok_or_fail(app->invoke("main", "set_overlay_state", Json{{"state", "idle"}}));
  EXPECT_TRUE(eventually([&] { return !window("overlay").value("visible", true); }, 5s));
}

TEST_F(AppOnWayland, GdkBackendX11StillGivesX11Windows) {
  launch({{"GDK_BACKEND", "x11"}});
  EXPECT_NE(window("main").value("x11Id", 0), 0);
  EXPECT_EQ(window("overlay").value("layerSurface", true), false);
  auto in_sway = sway_window_titled("Murmurly");
  ASSERT_TRUE(in_sway) << "sway lists no window \"Murmurly\"";
  EXPECT_EQ(in_sway->value("shell", ""), "xwayland");
}

// GNOME's compositor has no layer-shell: the windows go to X11 (Xwayland
// there, the test session's X display here), where the overlay works as on
// any X11 desktop.
TEST_F(AppOnWayland, ACompositorWithoutLayerShellGetsX11Windows) {
  TempDir dir;
  auto compositor = HelperProcess::start({MURMURLY_BARE_COMPOSITOR, "bare-wayland-0"},
                                         {{"XDG_RUNTIME_DIR", dir.path().string()}}, dir / "compositor.out");
  ASSERT_TRUE(compositor) << compositor.error();
  const char* x_display = std::getenv("DISPLAY");
  ASSERT_TRUE(x_display) << "needs the X display of the test session";
  launch({{"WAYLAND_DISPLAY", (dir / "bare-wayland-0").string()}, {"DISPLAY", x_display}});
  EXPECT_NE(window("main").value("x11Id", 0), 0);
  EXPECT_EQ(window("overlay").value("layerSurface", true), false);
}

}  // namespace
}  // namespace murmurly::testing
