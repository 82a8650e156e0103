// Waits for a program's first window on the X display and tells how long it
// took, measured from a moment the caller gives (the program's launch, which
// may be inside another root or namespace). Optionally waits until the screen
// has stopped changing and keeps it as a PNG, and fails when the window shows
// nothing but one colour.
//
//   murmurly_window_watch --title TITLE --since EPOCH_NS [--timeout SECONDS]
//                         [--screenshot FILE]
//
// EPOCH_NS: the launch as `date +%s%N` gives it. Prints
// "first_window_ms <ms>" and, with --screenshot, "colours <n>".
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "common/result.h"
#include "x11_probe.h"

// After the project's headers: Xlib defines Status as a macro.
#include <X11/Xlib.h>
#include <cairo-xlib.h>
#include <cairo.h>

namespace murmurly::testing {
namespace {

using namespace std::chrono_literals;

struct Options {
  std::string title;
  std::chrono::system_clock::time_point since;
  std::chrono::seconds timeout{60};
  std::optional<std::string> screenshot;
};

Result<Options> parse(int argc, char** argv) {
  Options options;
  bool has_since = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view name = argv[i];
    if (i + 1 >= argc) return fail(fmt::format("{} needs a value", name));
    const char* value = argv[++i];
    if (name == "--title") {
      options.title = value;
    } else if (name == "--since") {
      char* end = nullptr;
      const long long ns = std::strtoll(value, &end, 10);
      if (*end != '\0' || ns <= 0) return fail(fmt::format("--since {}: not a time in nanoseconds", value));
      options.since = std::chrono::system_clock::time_point(
          std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(ns)));
      has_since = true;
    } else if (name == "--timeout") {
      options.timeout = std::chrono::seconds(std::atoi(value));
    } else if (name == "--screenshot") {
      options.screenshot = value;
    } else {
      return fail(fmt::format("unknown option {}", name));
    }
  }
  if (options.title.empty() || !has_since) return fail("--title and --since are required");
  return options;
}

// Looked at every 2 ms: the measure is the program's, not the polling's.
Result<XWindowId> wait_for_window(X11Probe& probe, const Options& options) {
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    for (XWindowId window : probe.windows_titled(options.title)) {
      if (probe.is_viewable(window)) return window;
    }
    std::this_thread::sleep_for(2ms);
  }
  return fail(fmt::format("no window titled \"{}\" showed within {} s", options.title, options.timeout.count()));
}

using Surface = std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)>;

// The whole screen as an image of its own.
Surface grab_screen(Display* display) {
  const int screen = DefaultScreen(display);
  const int width = DisplayWidth(display, screen);
  const int height = DisplayHeight(display, screen);
  Surface source(cairo_xlib_surface_create(display, RootWindow(display, screen), DefaultVisual(display, screen),
                                           width, height),
                 cairo_surface_destroy);
  Surface image(cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height), cairo_surface_destroy);
  cairo_t* cr = cairo_create(image.get());
  cairo_set_source_surface(cr, source.get(), 0, 0);
  cairo_paint(cr);
  cairo_destroy(cr);
  cairo_surface_flush(image.get());
  return image;
}

bool same_pixels(cairo_surface_t* a, cairo_surface_t* b) {
  const auto bytes = static_cast<std::size_t>(cairo_image_surface_get_stride(a)) *
                     static_cast<std::size_t>(cairo_image_surface_get_height(a));
  return std::memcmp(cairo_image_surface_get_data(a), cairo_image_surface_get_data(b), bytes) == 0;
}

// The colours inside the window's area: one means it shows nothing.
std::size_t colours_in(cairo_surface_t* image, const X11Probe::Geometry& area) {
  std::unordered_set<std::uint32_t> colours;
  const int stride = cairo_image_surface_get_stride(image);
  const unsigned char* data = cairo_image_surface_get_data(image);
  const int right = std::min(area.x + area.width, cairo_image_surface_get_width(image));
  const int bottom = std::min(area.y + area.height, cairo_image_surface_get_height(image));
  for (int y = std::max(area.y, 0); y < bottom; ++y) {
    const auto* row = reinterpret_cast<const std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
    for (int x = std::max(area.x, 0); x < right; ++x) colours.insert(row[x] & 0xffffff);
  }
  return colours.size();
}

// The page paints after the window maps, and on a busy machine the empty
// window can stand still for seconds before it does: the screen is kept once
// the window shows more than one colour and nothing has changed for a second
// (or after 30 s, for a page that never paints or keeps moving).
Result<std::size_t> keep_screen(const X11Probe::Geometry& window, const std::string& path) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return fail("cannot open the X display for the screenshot");
  Surface last = grab_screen(display);
  int unchanged = 0;
  std::size_t colours = colours_in(last.get(), window);
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  while ((unchanged < 5 || colours < 2) && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(200ms);
    Surface now = grab_screen(display);
    unchanged = same_pixels(now.get(), last.get()) ? unchanged + 1 : 0;
    last = std::move(now);
    colours = colours_in(last.get(), window);
  }
  const auto written = cairo_surface_write_to_png(last.get(), path.c_str());
  last.reset();
  XCloseDisplay(display);
  if (written != CAIRO_STATUS_SUCCESS) {
    return fail(fmt::format("cannot write {}: {}", path, cairo_status_to_string(written)));
  }
  return colours;
}

Result<void> watch(const Options& options) {
  auto probe = TRY(X11Probe::open());
  const XWindowId window = TRY(wait_for_window(probe, options));
  const auto shown = std::chrono::system_clock::now();
  fmt::print("first_window_ms {:.1f}\n", std::chrono::duration<double, std::milli>(shown - options.since).count());
  std::fflush(stdout);
  if (!options.screenshot) return {};
  const auto geometry = probe.geometry(window);
  if (!geometry) return fail("the window went away before the screenshot");
  const std::size_t colours = TRY(keep_screen(*geometry, *options.screenshot));
  fmt::print("colours {}\n", colours);
  if (colours < 2) return fail(fmt::format("the window shows nothing but one colour ({})", *options.screenshot));
  return {};
}

}  // namespace
}  // namespace murmurly::testing

int main(int argc, char** argv) {
  auto options = murmurly::testing::parse(argc, argv);
  if (!options) {
    std::fprintf(stderr,
                 "murmurly_window_watch: %s\n"
                 "usage: murmurly_window_watch --title TITLE --since EPOCH_NS [--timeout SECONDS] "
                 "[--screenshot FILE]\n",
                 options.error().c_str());
    return 2;
  }
  auto watched = murmurly::testing::watch(*options);
  if (!watched) {
    std::fprintf(stderr, "murmurly_window_watch: %s\n", watched.error().c_str());
    return 1;
  }
  return 0;
}
