#pragma once
// The overlay: a small window the shell draws itself (no web page), always
// on top and never focused, that follows the events "overlay-state" and
// "live-text" the core sends to every page. On a Wayland desktop with
// layer-shell it is a surface of the overlay layer; elsewhere an X11 window
// kept above the others and placed on the monitor holding the pointer. It
// lets every click through to what lies below. Lives on the main thread.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gtk/gtk.h>

#include "common/json.h"
#include "common/result.h"
#include "platform/linux/gobject_ptr.h"
#include "platform/linux/shell/overlay/overlay_look.h"
#include "platform/linux/shell/overlay/overlay_painter.h"
#include "platform/linux/shell/overlay/private_fonts.h"
#include "platform/linux/shell/window/window_state.h"
#include "platform/windows.h"

namespace murmurly::platform::gtk {

inline constexpr std::string_view kOverlayStateEvent = "overlay-state";
inline constexpr std::string_view kLiveTextEvent = "live-text";
inline constexpr const char* kOverlayTitle = "Murmurly Capture";

class OverlayWindow {
 public:
  // Creates the window, hidden. `fonts` are the font files it draws with,
  // registered by prepare().
  explicit OverlayWindow(std::vector<std::span<const unsigned char>> fonts);
  ~OverlayWindow();
  OverlayWindow(const OverlayWindow&) = delete;
  OverlayWindow& operator=(const OverlayWindow&) = delete;

  // Registers the fonts and lays the overlay out once, so that the first
  // press finds it ready. Done at the latest when it first shows or hears an
  // event; call it when nothing else waits (after the first paint).
  void prepare();
  bool prepared() const { return painter_ != nullptr; }

  // Shows it without taking the focus, centred along `edge` (X11: of the
  // monitor holding the pointer; layer-shell: the compositor's output).
  void show(ScreenEdge edge);
  void hide();
  bool visible() const;

  // An event the core sent to the pages; the overlay follows two of them.
  void handle_event(std::string_view name, const Json& payload);

  GtkWindow* window() const { return window_; }
  WindowState state() const;
  // What it draws now, for tests: state, line, bars, words, size, font.
  Json drawn() const;
  // Draws it into a PNG file as a compositor shows it (`composited`), or as
  // a screen without one does.
  Status snapshot(const std::string& path, bool composited);

 private:
  struct BarTone {
    overlay_look::Rgb from;
    overlay_look::Rgb to;
    std::int64_t since_us = 0;
  };

  void build();
  void set_state(std::string state);
  void set_words(std::string words);
  void lay_out();
  void resize_to(overlay_look::Size size);
  void update_shape();
  void start_ticking();
  void stop_ticking();
  void retone(std::int64_t now_us);
  void animate();
  bool composited() const;
  // No layer-shell surface, on an X server: an override-redirect window.
  bool unmanaged_on_x11() const;
  OverlayFrame frame_at(std::int64_t now_us) const;
  overlay_look::Rgb bar_colour(std::size_t index, std::int64_t now_us) const;

  static gboolean on_draw(GtkWidget* widget, cairo_t* cr, gpointer self);
  static gboolean on_tick(gpointer self);
  static gboolean on_frame(GtkWidget* widget, GdkFrameClock* clock, gpointer self);
  static void on_composited_changed(GdkScreen* screen, gpointer self);
  static void on_realize(GtkWidget* widget, gpointer self);

  std::vector<std::span<const unsigned char>> font_files_;
  PrivateFonts fonts_;
  GObjectPtr<PangoFontMap> font_map_;
  std::unique_ptr<OverlayPainter> painter_;

  GtkWindow* window_ = nullptr;
  GtkWidget* canvas_ = nullptr;
  bool layer_surface_ = false;
  ScreenEdge edge_ = ScreenEdge::bottom;
  // The monitor's work area it was placed in when it last appeared: a change
  // of size keeps it centred on the same edge of the same monitor.
  std::optional<GdkRectangle> placed_in_;
  overlay_look::Size size_{overlay_look::kWidth, overlay_look::kHeight};

  std::string state_ = "idle";
  double state_since_ms_ = 0;
  int tick_ = 0;
  guint tick_source_ = 0;
  guint frame_callback_ = 0;
  std::array<BarTone, overlay_look::kBarCount> tones_{};

  // The words so far (one line), and where the ones still fading in start.
  std::string words_;
  std::size_t fresh_from_ = std::string::npos;
  std::int64_t words_since_us_ = 0;
};

}  // namespace murmurly::platform::gtk
