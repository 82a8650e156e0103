/*
 * Turns the application's PNG icons into the raw pictures a tray host reads, with a dot for the
 * dictation state. tray_pixmaps decodes each image, paints it on a cairo surface of the same size,
 * lets draw_badge paint over it and converts the result to bytes. Nothing is kept between calls,
 * so each call does the whole work again.
 */
#include "platform/linux/shell/tray/tray_icons.h"

#include <cmath>
#include <numbers>

#include <gtk/gtk.h>

#include "platform/linux/gobject_ptr.h"

namespace murmurly::platform::gtk {
namespace {

// Channels run from 0 to 1, as cairo takes them: 0xf8 / 255.0 is about 0.97.
struct Rgb {
  double r, g, b;
};

// The application's signal colours (ui/src/styles/tokens.css).
constexpr Rgb kRecording{0xf8 / 255.0, 0x71 / 255.0, 0x71 / 255.0};
constexpr Rgb kTranscribing{0x7d / 255.0, 0xd3 / 255.0, 0xfc / 255.0};
constexpr Rgb kRing{0x0a / 255.0, 0x0b / 255.0, 0x0d / 255.0};

GObjectPtr<GdkPixbuf> decode_png(std::span<const unsigned char> png) {
  auto loader = adopt(gdk_pixbuf_loader_new_with_type("png", nullptr));
  if (!loader) return nullptr;
  const bool written = gdk_pixbuf_loader_write(loader.get(), png.data(), png.size(), nullptr);
  // Closing is not skipped after a failed write, because a loader has to be closed before its last
  // reference goes.
  const bool closed = gdk_pixbuf_loader_close(loader.get(), nullptr);
  GdkPixbuf* image = written && closed ? gdk_pixbuf_loader_get_pixbuf(loader.get()) : nullptr;
  // The loader owns the image and is released on return, so the caller needs a reference of its
  // own.
  return image ? adopt(GDK_PIXBUF(g_object_ref(image))) : nullptr;
}

// A dot in the lower right corner; the error's dot has a white bar and point.
void draw_badge(cairo_t* cr, int size, std::string_view state) {
  if (state != "recording" && state != "transcribing" && state != "error") return;
  const Rgb fill = state == "transcribing" ? kTranscribing : kRecording;
  // All measures scale with the size. At 100 pixels the radius is 22 and the centre lies at 76, so
  // the dot ends at 98.
  const double radius = size * 0.22;
  const double cx = size - radius - size * 0.02;
  const double cy = cx;
  // The dark ring is a larger disc, so it has to be painted before the dot that covers its middle.
  cairo_arc(cr, cx, cy, radius + size * 0.05, 0, 2 * std::numbers::pi);
  cairo_set_source_rgb(cr, kRing.r, kRing.g, kRing.b);
  cairo_fill(cr);
  cairo_arc(cr, cx, cy, radius, 0, 2 * std::numbers::pi);
  cairo_set_source_rgb(cr, fill.r, fill.g, fill.b);
  cairo_fill(cr);
  if (state != "error") return;
  cairo_set_source_rgb(cr, 1, 1, 1);
  const double bar = radius * 0.28;
  // With radius 22 around 76, the bar runs from about 62.4 to 79.5 and the point below starts at
  // about 82.9, which leaves a gap between them.
  cairo_rectangle(cr, cx - bar / 2, cy - radius * 0.62, bar, radius * 0.78);
  cairo_fill(cr);
  cairo_arc(cr, cx, cy + radius * 0.48, bar * 0.6, 0, 2 * std::numbers::pi);
  cairo_fill(cr);
}

// Cairo keeps premultiplied native-endian words; the protocol wants straight
// alpha, each pixel's bytes A, R, G, B.
std::vector<std::uint8_t> to_network_argb(cairo_surface_t* surface, int size) {
  // Drawing may still be pending; the flush makes the memory match it before it is read directly.
  cairo_surface_flush(surface);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  std::vector<std::uint8_t> out;
  out.reserve(static_cast<std::size_t>(size) * size * 4);
  for (int y = 0; y < size; ++y) {
    const auto* row = reinterpret_cast<const std::uint32_t*>(data + y * stride);
    for (int x = 0; x < size; ++x) {
      const std::uint32_t pixel = row[x];
      const std::uint8_t a = pixel >> 24;
      auto straight = [a](std::uint32_t channel) {
        // Undoes the premultiplication, with a / 2 added to round to the nearest value: alpha 128
        // and channel 64 give (16320 + 64) / 128 = 128. Alpha 0 has no colour to recover and would
        // divide by zero.
        return static_cast<std::uint8_t>(a == 0 ? 0 : std::min<std::uint32_t>(255, (channel * 255 + a / 2) / a));
      };
      out.push_back(a);
      out.push_back(straight((pixel >> 16) & 0xff));
      out.push_back(straight((pixel >> 8) & 0xff));
      out.push_back(straight(pixel & 0xff));
    }
  }
  return out;
}

}  // namespace

// Images that do not decode or are not square are left out, so there may be fewer pictures than
// PNGs, or none; the others keep their order.
std::vector<TrayPixmap> tray_pixmaps(std::span<const std::span<const unsigned char>> png_images, std::string_view state) {
  std::vector<TrayPixmap> pixmaps;
  for (const auto& png : png_images) {
    auto image = decode_png(png);
    if (!image) continue;
    const int size = gdk_pixbuf_get_width(image.get());
    if (gdk_pixbuf_get_height(image.get()) != size) continue;
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
    cairo_t* cr = cairo_create(surface);
    gdk_cairo_set_source_pixbuf(cr, image.get(), 0, 0);
    cairo_paint(cr);
    draw_badge(cr, size, state);
    cairo_destroy(cr);
    pixmaps.push_back({size, size, to_network_argb(surface, size)});
    cairo_surface_destroy(surface);
  }
  return pixmaps;
}

// Idle and any unknown state read Ready, just as draw_badge gives them no dot.
const char* tray_state_text(std::string_view state) {
  if (state == "recording") return "Listening";
  if (state == "transcribing") return "Transcribing";
  if (state == "error") return "Error";
  return "Ready";
}

}  // namespace murmurly::platform::gtk
