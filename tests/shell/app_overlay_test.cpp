// The overlay the shell draws, as the user sees it: each state on the screen
// (the X server's own picture of it), the bars moving, the words of a
// dictation growing it along its edge. The pictures a compositor would show
// go to <build>/test-artifacts/overlay, each beside the old overlay page's
// picture of the same state (reference/overlay), and the two are compared
// for the pill's place and colour.
#include <cairo.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "window_test.h"
#include "x11_probe.h"

namespace murmurly::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::uint32_t kPanel = 0x101216;
constexpr std::uint32_t kAccent = 0x7dd3fc;
constexpr std::uint32_t kSignalRec = 0xf87171;
constexpr std::uint32_t kLineStrong = 0x39414e;

int channel(std::uint32_t colour, int shift) { return static_cast<int>((colour >> shift) & 0xff); }

// The largest difference of one channel.
int distance(std::uint32_t a, std::uint32_t b) {
  return std::max({std::abs(channel(a, 16) - channel(b, 16)), std::abs(channel(a, 8) - channel(b, 8)),
                   std::abs(channel(a, 0) - channel(b, 0))});
}

fs::path artifact_dir() {
  static const fs::path dir = [] {
    fs::path path(MURMURLY_OVERLAY_ARTIFACT_DIR);
    fs::create_directories(path);
    std::cout << "overlay pictures: " << path.string() << std::endl;
    return path;
  }();
  return dir;
}

using Surface = std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)>;

Surface load_png(const fs::path& path) {
  return Surface(cairo_image_surface_create_from_png(path.c_str()), cairo_surface_destroy);
}

// The box of the pixels at least this opaque: the pill, without its shadow
// (the pill is 85 % opaque, its shadow at most 55 %).
struct Box {
  int left = 0;
  int top = 0;
  int right = -1;
  int bottom = -1;
};

Box opaque_box(cairo_surface_t* picture, int alpha_at_least) {
  cairo_surface_flush(picture);
  const int width = cairo_image_surface_get_width(picture);
  const int height = cairo_image_surface_get_height(picture);
  const int stride = cairo_image_surface_get_stride(picture);
  const unsigned char* data = cairo_image_surface_get_data(picture);
  Box box{width, height, -1, -1};
  for (int y = 0; y < height; ++y) {
    const auto* row = reinterpret_cast<const std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
    for (int x = 0; x < width; ++x) {
      if (static_cast<int>(row[x] >> 24) < alpha_at_least) continue;
      box = {std::min(box.left, x), std::min(box.top, y), std::max(box.right, x), std::max(box.bottom, y)};
    }
  }
  return box;
}

// The colour a pixel shows over black, as 0xRRGGBB (cairo keeps colours
// multiplied by their opacity).
std::uint32_t colour_over_black(cairo_surface_t* picture, int x, int y) {
  cairo_surface_flush(picture);
  const auto* row = reinterpret_cast<const std::uint32_t*>(cairo_image_surface_get_data(picture) +
                                                           static_cast<std::ptrdiff_t>(y) *
                                                               cairo_image_surface_get_stride(picture));
  return row[x] & 0xffffff;
}

// The old page's picture and the new one side by side, three times as large,
// on a desktop-grey backdrop.
void write_side_by_side(cairo_surface_t* old_picture, cairo_surface_t* new_picture, const fs::path& path) {
  constexpr int kZoom = 3;
  constexpr int kGap = 24;
  const int width = cairo_image_surface_get_width(old_picture) + cairo_image_surface_get_width(new_picture);
  const int height = std::max(cairo_image_surface_get_height(old_picture), cairo_image_surface_get_height(new_picture));
  Surface canvas(cairo_image_surface_create(CAIRO_FORMAT_RGB24, width * kZoom + 3 * kGap, height * kZoom + 2 * kGap),
                 cairo_surface_destroy);
  cairo_t* cr = cairo_create(canvas.get());
  cairo_set_source_rgb(cr, 0.36, 0.39, 0.44);
  cairo_paint(cr);
  double x = kGap;
  for (cairo_surface_t* picture : {old_picture, new_picture}) {
    cairo_save(cr);
    cairo_translate(cr, x, kGap);
    cairo_scale(cr, kZoom, kZoom);
    cairo_set_source_surface(cr, picture, 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_NEAREST);
    cairo_paint(cr);
    cairo_restore(cr);
    x += cairo_image_surface_get_width(picture) * kZoom + kGap;
  }
  cairo_destroy(cr);
  cairo_surface_write_to_png(canvas.get(), path.c_str());
}

class AppOverlay : public SharedAppTest {
 protected:
  fs::path executable() const override { return MURMURLY_APP; }

  void SetUp() override {
    SharedAppTest::SetUp();
    if (HasFatalFailure()) return;
    auto x11 = X11Probe::open();
    ASSERT_TRUE(x11) << x11.error();
    x11_.emplace(std::move(*x11));
  }

  void TearDown() override {
    (void)app().call_core("set_overlay_state", Json{{"state", "idle"}});
    SharedAppTest::TearDown();
  }

  void call(std::string_view command, const Json& args) {
    Json answer;
    X11Probe::eventually([&] {
      answer = ok_or_fail(app().call_core(command, args));
      return answer.value("value", Json()) != "database not initialized";
    }, 20s);
    ASSERT_EQ(answer.value("ok", false), true) << command << ": " << answer;
  }

  // Shows the overlay in `state` (an idle one too) and waits until it has
  // settled on the screen: mapped, drawn in that state, colours faded in.
  Json show(const std::string& state) {
    call("set_overlay_state", Json{{"state", state}});
    call("set_overlay_visible", Json{{"visible", true}});
    Json drawn;
    EXPECT_TRUE(X11Probe::eventually([&] {
      drawn = ok_or_fail(app().overlay());
      return drawn.value("state", "") == state && x11_->any_viewable_titled("Murmurly Capture");
    }, 10s)) << state;
    std::this_thread::sleep_for(300ms);
    return ok_or_fail(app().overlay());
  }

  X11Probe::Geometry on_screen() {
    std::optional<X11Probe::Geometry> found;
    X11Probe::eventually([&] {
      for (auto id : x11_->windows_titled("Murmurly Capture"))
        if (x11_->is_viewable(id)) found = x11_->geometry(id);
      return found.has_value();
    }, 10s);
    EXPECT_TRUE(found) << "the overlay is not on the screen";
    return found.value_or(X11Probe::Geometry{});
  }

  X11Probe::Picture screenshot() {
    auto picture = x11_->capture(on_screen());
    EXPECT_TRUE(picture) << picture.error();
    return picture ? std::move(*picture) : X11Probe::Picture{};
  }

  // The height of each bar as the screen shows it: the run of pixels of
  // other than the pill's colour up from the bar's bottom.
  static std::vector<int> bar_heights(const X11Probe::Picture& picture, const Json& drawn) {
    std::vector<int> heights;
    for (const auto& bar : drawn["bars"]) {
      const int column = static_cast<int>(bar["x"].get<double>() + 1);
      const int bottom = static_cast<int>(std::lround(bar["y"].get<double>() + bar["height"].get<double>()));
      int height = 0;
      while (bottom - 1 - height >= 0 && distance(picture.at(column, bottom - 1 - height), kPanel) > 24) ++height;
      heights.push_back(height);
    }
    return heights;
  }

  // Pixels of the state line as bright as text (the line is text-high on
  // the dark pill).
  static int text_pixels(const X11Probe::Picture& picture, const Json& drawn, double width) {
    const Json& box = drawn["stateLineBox"];
    int count = 0;
    for (int y = static_cast<int>(box["y"].get<double>()); y < box["y"].get<double>() + box["height"].get<double>(); ++y)
      for (int x = static_cast<int>(box["x"].get<double>()); x < box["x"].get<double>() + width; ++x)
        if (channel(picture.at(x, y), 8) > 150) ++count;
    return count;
  }

  std::optional<X11Probe> x11_;
};

struct StateCase {
  const char* state;
  const char* line;
  std::uint32_t bar_colour;  // of the leftmost bar; every bar but while recording
  const char* reference;     // the old page's picture of the state
};

// No compositor runs on the test display: the pill is drawn solid and the
// window cut to its shape, as on any plain X11 desktop.
TEST_F(AppOverlay, EachStateIsDrawnOnTheScreenAsThePageDrewIt) {
  const StateCase cases[] = {
      {"idle", "Ready", kLineStrong, "idle"},
      {"recording", "Listening", kAccent, "recording-tick0"},
      {"transcribing", "Transcribing", kAccent, "transcribing"},
      {"error", "Error", kSignalRec, "error"},
      {"paused", "", kLineStrong, "unknown"},
  };
  for (const StateCase& c : cases) {
    SCOPED_TRACE(c.state);
    Json drawn = show(c.state);
    EXPECT_EQ(drawn.value("line", "?"), c.line);
    EXPECT_EQ(drawn.value("composited", true), false);
    const auto picture = screenshot();
    ASSERT_EQ(picture.width, 240);
    ASSERT_EQ(picture.height, 88);

    const Json& panel = drawn["panel"];
    const int middle = static_cast<int>(panel["y"].get<double>() + panel["height"].get<double>() / 2);
    EXPECT_LE(distance(picture.at(static_cast<int>(panel["x"].get<double>()) + 6, middle), kPanel), 2)
        << fmt::format("{:06x}", picture.at(static_cast<int>(panel["x"].get<double>()) + 6, middle));
    const auto& bars = drawn["bars"];
    for (std::size_t index = 0; index < bars.size(); ++index) {
      if (std::string(c.state) == "recording" && index > 0) continue;  // lit or not by the tick
      const int column = static_cast<int>(bars[index]["x"].get<double>() + 1);
      const int bottom = static_cast<int>(std::lround(bars[index]["y"].get<double>() + bars[index]["height"].get<double>()));
      EXPECT_LE(distance(picture.at(column, bottom - 2), c.bar_colour), 3)
          << "bar " << index << ": " << fmt::format("{:06x}", picture.at(column, bottom - 2));
    }
    if (*c.line) {
      EXPECT_GT(text_pixels(picture, drawn, drawn["stateLineBox"]["width"].get<double>()), 20) << "no word drawn";
    } else {
      EXPECT_EQ(text_pixels(picture, drawn, 80), 0) << "a line drawn for an unknown state";
    }

    // As a compositor shows it, beside the old page's picture.
    const fs::path drawn_picture = artifact_dir() / fmt::format("{}.png", c.reference);
    ASSERT_TRUE(app().control().overlay_snapshot(drawn_picture));
    auto old_picture = load_png(fs::path(MURMURLY_OVERLAY_REFERENCE_DIR) / fmt::format("{}.png", c.reference));
    auto new_picture = load_png(drawn_picture);
    ASSERT_EQ(cairo_surface_status(old_picture.get()), CAIRO_STATUS_SUCCESS);
    ASSERT_EQ(cairo_surface_status(new_picture.get()), CAIRO_STATUS_SUCCESS);
    write_side_by_side(old_picture.get(), new_picture.get(), artifact_dir() / fmt::format("{}-old-and-new.png", c.reference));
    const Box old_box = opaque_box(old_picture.get(), 200);
    const Box new_box = opaque_box(new_picture.get(), 200);
    EXPECT_NEAR(new_box.left, old_box.left, 2);
    EXPECT_NEAR(new_box.right, old_box.right, 2);
    EXPECT_NEAR(new_box.top, old_box.top, 1);
    EXPECT_NEAR(new_box.bottom, old_box.bottom, 1);
    const int x = old_box.left + 6;
    const int y = (old_box.top + old_box.bottom) / 2;
    EXPECT_LE(distance(colour_over_black(new_picture.get(), x, y), colour_over_black(old_picture.get(), x, y)), 3);
  }
}

TEST_F(AppOverlay, TheBarsWalkWhileListeningAndHoldStillOtherwise) {
  show("recording");
  const Json first = ok_or_fail(app().overlay());
  const auto before = bar_heights(screenshot(), first);
  std::this_thread::sleep_for(240ms);  // two ticks of 110 ms
  const Json second = ok_or_fail(app().overlay());
  const auto after = bar_heights(screenshot(), second);
  EXPECT_NE(before, after) << "the bars did not move";
  for (const auto& heights : {before, after}) {
    // The five heights 6..22 once each, rotated by the tick.
    auto sorted = heights;
    std::sort(sorted.begin(), sorted.end());
    const std::vector<int> expected{6, 10, 14, 18, 22};
    for (std::size_t index = 0; index < expected.size(); ++index) EXPECT_NEAR(sorted[index], expected[index], 1);
  }

  show("transcribing");
  const Json still = ok_or_fail(app().overlay());
  const auto shape = bar_heights(screenshot(), still);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(bar_heights(screenshot(), ok_or_fail(app().overlay())), shape) << "the transcribing shape moved";
}

// The words of a dictation grow the overlay along its edge, centred where
// it was, and it returns to its size without them.
TEST_F(AppOverlay, WordsGrowItAlongItsEdgeUpToItsLargestSize) {
  const auto screen = x11_->screen();
  x11_->move_pointer(screen.width / 3, screen.height / 2);
  Json settings = ok_or_fail(app().call_core("get_settings"))["value"];
  struct Step {
    const char* words;
    bool grows;
  };
  const std::string long_text =
      "the words so far keep coming while the speaker goes on about the weather in the mountains, the rain "
      "tomorrow and the sun the day after, and the end of it is what the overlay shows";
  for (const char* edge : {"bottom", "top"}) {
    SCOPED_TRACE(edge);
    settings["overlayPosition"] = edge;
    call("update_settings", Json{{"settings", settings}});
    // Placed when it appears.
    call("set_overlay_state", Json{{"state", "idle"}});
    ASSERT_TRUE(X11Probe::eventually([&] { return !x11_->any_viewable_titled("Murmurly Capture"); }));
    show("recording");
    auto expect_placed = [&](int width, int height) {
      X11Probe::Geometry shown;
      EXPECT_TRUE(X11Probe::eventually([&] {
        shown = on_screen();
        return shown.width == width && shown.height == height;
      }, 5s)) << shown.width << "x" << shown.height << " instead of " << width << "x" << height;
      EXPECT_EQ(shown.x, (screen.width - shown.width) / 2);
      EXPECT_EQ(shown.y, std::string(edge) == "top" ? 48 : screen.height - shown.height - 48);
    };
    expect_placed(240, 88);

    ASSERT_TRUE(app().control().emit("live-text", Json{{"text", "hello there"}}));
    Json drawn;
    ASSERT_TRUE(X11Probe::eventually([&] { return (drawn = ok_or_fail(app().overlay())).value("wordLines", 0) == 1; }));
    EXPECT_EQ(drawn["words"], "hello there");
    EXPECT_GT(drawn.value("height", 0), 88);
    expect_placed(drawn.value("width", 0), drawn.value("height", 0));

    ASSERT_TRUE(app().control().emit("live-text", Json{{"text", long_text}}));
    ASSERT_TRUE(X11Probe::eventually([&] { return (drawn = ok_or_fail(app().overlay())).value("wordLines", 0) == 2; }));
    EXPECT_LE(drawn.value("width", 0), 480);
    EXPECT_LE(drawn.value("height", 0), 132);
    const std::string shown_words = drawn["words"];
    EXPECT_TRUE(shown_words.starts_with("\u2026")) << shown_words;
    EXPECT_TRUE(shown_words.ends_with("what the overlay shows")) << "the end of the text: " << shown_words;
    expect_placed(drawn.value("width", 0), drawn.value("height", 0));
    const auto picture = screenshot();
    EXPECT_EQ(picture.width, drawn.value("width", 0));
    ASSERT_TRUE(app().control().overlay_snapshot(artifact_dir() / fmt::format("words-{}.png", edge)));

    // Kept while the rest is recognised, gone with the dictation.
    show("transcribing");
    EXPECT_EQ(ok_or_fail(app().overlay())["words"], shown_words);
    expect_placed(drawn.value("width", 0), drawn.value("height", 0));
    ASSERT_TRUE(app().control().emit("live-text", Json{{"text", ""}}));
    ASSERT_TRUE(X11Probe::eventually([&] { return ok_or_fail(app().overlay()).value("wordLines", -1) == 0; }));
    expect_placed(240, 88);
    ASSERT_TRUE(app().control().emit("live-text", Json{{"text", "more words"}}));
    show("error");
    EXPECT_EQ(ok_or_fail(app().overlay())["words"], "") << "words shown after the dictation ended";
    expect_placed(240, 88);
  }
  settings["overlayPosition"] = "bottom";
  call("update_settings", Json{{"settings", settings}});
}

// On a screen of twice the density the overlay is twice as large in pixels,
// drawn at that density (not scaled up), in the same place.
TEST(AppOverlayOnHiDpi, IsDrawnAtTheScreensScale) {
  expect_display();
  auto home = AppHome::create("hidpi");
  ASSERT_TRUE(home) << home.error();
  auto app = RunningApp::start(MURMURLY_APP, *home, {{"GDK_SCALE", "2"}});
  ASSERT_TRUE(app) << app.error();
  auto x11 = X11Probe::open();
  ASSERT_TRUE(x11) << x11.error();
  Json answer;
  ASSERT_TRUE(X11Probe::eventually([&] {
    answer = ok_or_fail((*app)->call_core("set_overlay_state", Json{{"state", "error"}}));
    return answer.value("ok", false);
  }, 20s)) << answer;
  std::optional<X11Probe::Geometry> shown;
  ASSERT_TRUE(X11Probe::eventually([&] {
    for (auto id : x11->windows_titled("Murmurly Capture"))
      if (x11->is_viewable(id)) shown = x11->geometry(id);
    return shown.has_value();
  }, 10s));
  EXPECT_EQ(shown->width, 480);
  EXPECT_EQ(shown->height, 176);
  std::this_thread::sleep_for(300ms);
  const Json drawn = ok_or_fail((*app)->overlay());
  EXPECT_EQ(drawn.value("scale", 0), 2);
  auto picture = x11->capture(*shown);
  ASSERT_TRUE(picture) << picture.error();
  const Json& panel = drawn["panel"];
  const int middle = static_cast<int>(2 * (panel["y"].get<double>() + panel["height"].get<double>() / 2));
  EXPECT_LE(distance(picture->at(static_cast<int>(2 * panel["x"].get<double>()) + 12, middle), kPanel), 2);
  // A red bar 4 px high is 8 device pixels high, all of them red.
  const Json& bar = drawn["bars"][0];
  const int column = static_cast<int>(2 * bar["x"].get<double>()) + 3;
  const int bottom = static_cast<int>(2 * (bar["y"].get<double>() + bar["height"].get<double>()));
  int red = 0;
  for (int y = bottom - 12; y < bottom + 4; ++y) red += distance(picture->at(column, y), kSignalRec) <= 3 ? 1 : 0;
  EXPECT_GE(red, 6) << "the bar is not drawn at the screen's density";
  EXPECT_LE(red, 8);
  const fs::path snapshot = artifact_dir() / "error-hidpi.png";
  ASSERT_TRUE((*app)->control().overlay_snapshot(snapshot));
  auto surface = load_png(snapshot);
  EXPECT_EQ(cairo_image_surface_get_width(surface.get()), 480);
}

}  // namespace
}  // namespace murmurly::testing
