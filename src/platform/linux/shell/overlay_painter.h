#pragma once
// Draws the overlay with Cairo and Pango, as the page drew it before: a pill
// of tinted glass with a soft shadow, five bars, "MURMURLY" over the state
// line, and while a dictation runs the end of the words recognised so far
// below them. Where no compositor blends the window into the screen, the
// pill is drawn opaque and without its shadow, and the window is cut to its
// shape (see OverlayWindow).
#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include <cairo.h>
#include <pango/pangocairo.h>

#include "platform/linux/gobject_ptr.h"
#include "platform/linux/shell/overlay_look.h"

namespace murmurly::platform::gtk {

// What changes from frame to frame.
struct OverlayFrame {
  std::string_view state;
  int tick = 0;
  double state_since_ms = 0;  // wall clock; fixes the transcribing shape
  std::array<overlay_look::Rgb, overlay_look::kBarCount> bar_colours{};
  // Words from this byte of the shown words on are still fading in, at this
  // opacity.
  std::size_t fresh_from = std::string::npos;
  double fresh_opacity = 1;
};

struct OverlayRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

class OverlayPainter {
 public:
  // Text is laid out with the fonts `font_map` offers (Inter, registered
  // for the process).
  explicit OverlayPainter(PangoFontMap* font_map);
  ~OverlayPainter();
  OverlayPainter(const OverlayPainter&) = delete;
  OverlayPainter& operator=(const OverlayPainter&) = delete;

  // Lays out the state line and the words (one line of words, the whole
  // text so far; empty for none): the window's size follows.
  void lay_out(std::string_view state, std::string_view words);

  overlay_look::Size window_size() const { return window_; }
  OverlayRect panel() const { return panel_; }
  // The words as drawn: the whole text, or "…" and its end.
  const std::string& shown_words() const { return shown_words_; }
  // Where the whole text's byte `offset` is in the shown words (0 when it
  // was cut off).
  std::size_t shown_offset(std::size_t offset) const;
  int word_lines() const { return word_lines_; }
  // Where bar `index` is drawn in this frame, and the box of the state line
  // (for tests that look for them on the screen).
  OverlayRect bar(int index, const OverlayFrame& frame) const;
  OverlayRect state_line_box() const;
  // The family of the font the state line is drawn with ("Inter").
  std::string state_font_family() const;

  // Draws the window's whole surface (width x height of window_size(), in
  // logical pixels; `scale` device pixels to one).
  void paint(cairo_t* cr, const OverlayFrame& frame, bool composited, int scale);

  // The window's shape where there is no compositor: the pill.
  void trace_panel(cairo_t* cr) const;

 private:
  struct LineMetrics {
    double height = 0;    // of the line box
    double baseline = 0;  // from the top of the line box
  };
  LineMetrics line_metrics(const PangoFontDescription* font, double line_height) const;
  void paint_shadow(cairo_t* cr, int scale);
  void paint_bars(cairo_t* cr, const OverlayFrame& frame) const;
  void paint_text(cairo_t* cr, const OverlayFrame& frame) const;
  void apply_word_colours(const OverlayFrame& frame) const;

  GObjectPtr<PangoContext> context_;
  PangoFontDescription* name_font_ = nullptr;
  PangoFontDescription* state_font_ = nullptr;
  PangoFontDescription* words_font_ = nullptr;
  GObjectPtr<PangoLayout> name_;
  GObjectPtr<PangoLayout> state_;
  GObjectPtr<PangoLayout> words_;
  LineMetrics name_line_;
  LineMetrics state_line_;
  LineMetrics word_line_;

  std::string shown_words_;
  std::size_t cut_at_ = 0;  // bytes of the whole text left out in front
  int word_lines_ = 0;
  overlay_look::Size window_{overlay_look::kWidth, overlay_look::kHeight};
  OverlayRect panel_;
  double column_x_ = 0;
  double column_y_ = 0;

  // The shadow depends only on the panel's place and the scale.
  struct Shadow {
    cairo_surface_t* surface = nullptr;
    OverlayRect panel;
    overlay_look::Size window;
    int scale = 0;
  };
  Shadow shadow_;
};

}  // namespace murmurly::platform::gtk
