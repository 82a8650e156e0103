/*
 * Lays out the overlay's text with Pango, derives the panel and window geometry from it, and draws
 * the result with Cairo. `lay_out` sets the text, the cut, the panel and the column origin, and
 * the drawing and measuring methods read these, so it has to run again whenever the state or the
 * words change. `paint` then takes what varies per frame from an `OverlayFrame` and draws from
 * back to front: shadow, panel, border, bars, text. The blurred shadow is kept between frames and
 * rebuilt only when the geometry or scale differs.
 */
#include "platform/linux/shell/overlay_painter.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace murmurly::platform::gtk {
namespace {

namespace look = overlay_look;

// The pill: padding, border and corner radius, as the page's style sheet
// had them.
constexpr double kPaddingX = 16;
constexpr double kPaddingY = 12;
constexpr double kBorder = 1;
constexpr double kRadius = 16;
constexpr double kGap = 12;  // between the bars and the text
// The bars stand on the bottom of a box this high; each is this wide, with
// this much room between two.
constexpr double kBarsHeight = 24;
constexpr double kBarWidth = 3;
constexpr double kBarGap = 3;
// Five bars and four gaps of 3 px each: 27 px.
constexpr double kBarsWidth = look::kBarCount * kBarWidth + (look::kBarCount - 1) * kBarGap;
// "MURMURLY" in 11 px capitals spaced 0.05 em, the state line 13 px medium
// on a 20 px line; the words 13 px on 18 px lines, at most two, 4 px below.
constexpr double kNameSize = 11;
constexpr double kNameTracking = 0.05 * kNameSize;
constexpr double kStateSize = 13;
constexpr double kStateLineHeight = 20;
constexpr double kWordsSize = 13;
constexpr double kWordLineHeight = 18;
constexpr double kWordsGap = 4;
constexpr int kMaxWordLines = 2;
// The widest the words may be: what the largest window leaves beside the bars.
constexpr double kWordsWidth =
    look::kMaxWidth - 2 * look::kInset - 2 * kBorder - 2 * kPaddingX - kBarsWidth - kGap;
// Bounds, in bytes, how much of the text's end `lay_out` measures, as each probe of the tail
// search lays its candidate out again.
constexpr std::size_t kMostShownBytes = 1024;
constexpr const char* kFamilies = "Inter, sans-serif";

// The page's shadow-soft: 0 20px 40px -12px rgb(0 0 0 / 0.55),
// 0 8px 16px -8px rgb(0 0 0 / 0.4).
struct BoxShadow {
  double offset_y;
  double blur;
  double spread;
  double alpha;
};
// A negative spread shrinks the shape on each side. The first shadow is 24 px narrower than the
// panel, starts 20 + 12 = 32 px below its top and ends 20 - 12 = 8 px below its bottom, before
// blurring.
constexpr BoxShadow kShadows[] = {{20, 40, -12, 0.55}, {8, 16, -8, 0.4}};

// The caller owns the description and must free it. The absolute size is in pixels, where a plain
// Pango size would be in points and depend on the resolution.
PangoFontDescription* font(double size_px, PangoWeight weight) {
  PangoFontDescription* description = pango_font_description_from_string(kFamilies);
  pango_font_description_set_absolute_size(description, size_px * PANGO_SCALE);
  pango_font_description_set_weight(description, weight);
  return description;
}

GObjectPtr<PangoLayout> layout_with(PangoContext* context, const PangoFontDescription* description) {
  auto layout = adopt(pango_layout_new(context));
  pango_layout_set_font_description(layout.get(), description);
  return layout;
}

double to_px(int pango_units) { return static_cast<double>(pango_units) / PANGO_SCALE; }

void set_colour(cairo_t* cr, const look::Rgb& colour, double alpha = 1) {
  cairo_set_source_rgba(cr, colour.red, colour.green, colour.blue, alpha);
}

void rounded_rectangle(cairo_t* cr, double x, double y, double width, double height, double radius) {
  radius = std::min({radius, width / 2, height / 2});
  // Without a new sub-path, the first arc would be joined by a line to the current point of a path
  // already begun, such as the window rectangle in `paint_shadow`.
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + width - radius, y + radius, radius, -M_PI / 2, 0);
  cairo_arc(cr, x + width - radius, y + height - radius, radius, 0, M_PI / 2);
  cairo_arc(cr, x + radius, y + height - radius, radius, M_PI / 2, M_PI);
  cairo_arc(cr, x + radius, y + radius, radius, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

// One pass of a box blur along rows (`step` 1) or columns (`step` stride)
// of an 8-bit mask.
void box_blur_pass(std::vector<unsigned char>& pixels, int lines, int length, int line_step, int step, int radius) {
  // The pass writes its result over its input, so each line is copied first; otherwise the sum
  // would mix in pixels that are already blurred.
  std::vector<unsigned char> line(static_cast<std::size_t>(length));
  const int window = 2 * radius + 1;
  for (int l = 0; l < lines; ++l) {
    unsigned char* start = pixels.data() + static_cast<std::ptrdiff_t>(l) * line_step;
    for (int i = 0; i < length; ++i) line[static_cast<std::size_t>(i)] = start[static_cast<std::ptrdiff_t>(i) * step];
    auto at = [&](int i) -> int { return i < 0 || i >= length ? 0 : line[static_cast<std::size_t>(i)]; };
    int sum = 0;
    for (int i = -radius; i <= radius; ++i) sum += at(i);
    for (int i = 0; i < length; ++i) {
      start[static_cast<std::ptrdiff_t>(i) * step] = static_cast<unsigned char>((sum + window / 2) / window);
      // Sliding the window by one adds the pixel entering and drops the one leaving, so the cost
      // does not grow with the radius.
      sum += at(i + radius + 1) - at(i - radius);
    }
  }
}

// Three box blurs in each direction come close to the Gaussian blur of a
// CSS shadow (standard deviation half its blur radius).
void blur(cairo_surface_t* mask, double sigma) {
  // Cairo needs a flush before its pixels are read directly and `mark_dirty` after they are
  // written.
  cairo_surface_flush(mask);
  const int width = cairo_image_surface_get_width(mask);
  const int height = cairo_image_surface_get_height(mask);
  const int stride = cairo_image_surface_get_stride(mask);
  unsigned char* data = cairo_image_surface_get_data(mask);
  std::vector<unsigned char> pixels(data, data + static_cast<std::ptrdiff_t>(stride) * height);
  // Three boxes of width w have a variance of (w * w - 1) / 4 together; setting that to sigma
  // squared gives w = sqrt(4 * sigma * sigma + 1), and the radius is (w - 1) / 2. Sigma 20 gives
  // 19.5 and rounds to 20; sigma 8 gives 7.5 and rounds to 8.
  const int radius = std::max(1, static_cast<int>(std::lround((std::sqrt(4 * sigma * sigma + 1) - 1) / 2)));
  for (int pass = 0; pass < 3; ++pass) {
    // Rows are `stride` bytes apart, which may exceed `width`; the padding is copied along but not
    // blurred. The second call swaps the roles, so that a line is a column and its pixels are
    // `stride` apart.
    box_blur_pass(pixels, height, width, stride, 1, radius);
    box_blur_pass(pixels, width, height, 1, stride, radius);
  }
  std::copy(pixels.begin(), pixels.end(), data);
  cairo_surface_mark_dirty(mask);
}

}  // namespace

OverlayPainter::OverlayPainter(PangoFontMap* font_map)
    : context_(adopt(pango_font_map_create_context(font_map))),
      name_font_(font(kNameSize, PANGO_WEIGHT_NORMAL)),
      state_font_(font(kStateSize, PANGO_WEIGHT_MEDIUM)),
      words_font_(font(kWordsSize, PANGO_WEIGHT_NORMAL)) {
  // Grey antialiasing, light hinting and glyphs at fractional positions, as
  // the web view draws text.
  cairo_font_options_t* options = cairo_font_options_create();
  cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
  cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_SLIGHT);
  cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
  pango_cairo_context_set_font_options(context_.get(), options);
  cairo_font_options_destroy(options);
  pango_context_set_round_glyph_positions(context_.get(), FALSE);

  name_ = layout_with(context_.get(), name_font_);
  pango_layout_set_text(name_.get(), "MURMURLY", -1);
  PangoAttrList* tracking = pango_attr_list_new();
  // Letter spacing is in Pango units: 0.55 px * 1024, cut to 563. The list takes over the
  // attribute, and the layout keeps its own reference to the list, so only the list is released
  // here.
  pango_attr_list_insert(tracking, pango_attr_letter_spacing_new(static_cast<int>(kNameTracking * PANGO_SCALE)));
  pango_layout_set_attributes(name_.get(), tracking);
  pango_attr_list_unref(tracking);
  state_ = layout_with(context_.get(), state_font_);
  words_ = layout_with(context_.get(), words_font_);
  pango_layout_set_width(words_.get(), static_cast<int>(kWordsWidth * PANGO_SCALE));
  pango_layout_set_wrap(words_.get(), PANGO_WRAP_WORD_CHAR);

  // A line of the name is as high as its font (line-height: normal); the
  // others have the heights the page gave them.
  name_line_ = line_metrics(name_font_, 0);
  state_line_ = line_metrics(state_font_, kStateLineHeight);
  word_line_ = line_metrics(words_font_, kWordLineHeight);
  // Gives the window, panel and column valid values before the first caller asks for them. It
  // needs the fonts, layouts and line metrics set up above.
  lay_out("idle", "");
}

// The fonts and the cached surface are held as raw pointers and are released here, which is why
// the class cannot be copied.
OverlayPainter::~OverlayPainter() {
  if (shadow_.surface) cairo_surface_destroy(shadow_.surface);
  pango_font_description_free(name_font_);
  pango_font_description_free(state_font_);
  pango_font_description_free(words_font_);
}

OverlayPainter::LineMetrics OverlayPainter::line_metrics(const PangoFontDescription* description,
                                                         double line_height) const {
  PangoFontMetrics* metrics = pango_context_get_metrics(context_.get(), description, nullptr);
  // The web view rounds the font's ascent and descent to whole pixels and
  // centres them on the line.
  const double ascent = std::round(to_px(pango_font_metrics_get_ascent(metrics)));
  const double descent = std::round(to_px(pango_font_metrics_get_descent(metrics)));
  pango_font_metrics_unref(metrics);
  // A line height of 0 asks for the font's own height.
  if (line_height <= 0) return {ascent + descent, ascent};
  // With ascent 13 and descent 3 on an 18 px line, the spare 2 px are halved and the baseline lies
  // at 1 + 13 = 14. An odd spare pixel goes below the text, because the half is rounded down.
  return {line_height, std::floor((line_height - ascent - descent) / 2) + ascent};
}

void OverlayPainter::lay_out(std::string_view state, std::string_view words) {
  pango_layout_set_text(state_.get(), look::state_line(state).data(), static_cast<int>(look::state_line(state).size()));

  // Cleared first, so that a call without words leaves nothing of the previous text. The `words_`
  // layout may still hold that text, but `word_lines_` of 0 keeps it from being measured or drawn.
  cut_at_ = 0;
  shown_words_.clear();
  word_lines_ = 0;
  if (!words.empty()) {
    auto fits = [this](std::string_view candidate) {
      // Candidates are tried in the very layout that is drawn later, so wrapping is the same in
      // both. Afterwards it holds the last candidate tried, and the chosen text has to be set
      // again below.
      pango_layout_set_text(words_.get(), candidate.data(), static_cast<int>(candidate.size()));
      return pango_layout_get_line_count(words_.get()) <= kMaxWordLines;
    };
    // Two lines never hold more than this: a long dictation's text is only
    // looked at from a word this near its end.
    std::size_t skipped = 0;
    if (words.size() > kMostShownBytes) {
      // For 3000 bytes the search starts at 1976; a space at 1980 makes `skipped` 1981. Cutting
      // after a space also keeps multi-byte characters whole. With no space in that stretch the
      // whole text is looked at.
      const auto space = words.find(' ', words.size() - kMostShownBytes);
      skipped = space == std::string_view::npos ? 0 : space + 1;
    }
    const std::size_t tail = look::tail_start(words.substr(skipped), fits);
    // `tail` counts from the shortened text, while `cut_at_` counts from the start of the whole
    // text, as `shown_offset` expects.
    cut_at_ = skipped + tail;
    shown_words_ = cut_at_ == 0 ? std::string(words) : std::string(look::kEllipsis) + std::string(words.substr(cut_at_));
    // Fading from an earlier paint is tied to byte positions in the old text, so it is dropped;
    // `apply_word_colours` sets it anew.
    pango_layout_set_attributes(words_.get(), nullptr);
    pango_layout_set_text(words_.get(), shown_words_.data(), static_cast<int>(shown_words_.size()));
    word_lines_ = std::min(pango_layout_get_line_count(words_.get()), kMaxWordLines);
  }

  PangoRectangle name_extent{};
  PangoRectangle state_extent{};
  PangoRectangle words_extent{};
  pango_layout_get_extents(name_.get(), nullptr, &name_extent);
  pango_layout_get_extents(state_.get(), nullptr, &state_extent);
  if (word_lines_ > 0) pango_layout_get_extents(words_.get(), nullptr, &words_extent);
  const double column_width =
      std::max({to_px(name_extent.width), to_px(state_extent.width), std::min(to_px(words_extent.width), kWordsWidth)});
  const double header_height = name_line_.height + state_line_.height;
  const double words_height = word_lines_ > 0 ? kWordsGap + word_lines_ * word_line_.height : 0;
  // The bars' box sets the least height, so short text cannot make the panel lower than the bars.
  const double inner_height = std::max(kBarsHeight, header_height + words_height);

  panel_.width = 2 * (kBorder + kPaddingX) + kBarsWidth + kGap + column_width;
  panel_.height = 2 * (kBorder + kPaddingY) + inner_height;
  // A 100 px column gives a panel 34 + 27 + 12 + 100 = 173 px wide. The window stays at its least
  // width of 240, and the panel's x is 33.5 rounded to 34.
  window_ = look::window_size_for(panel_.width, panel_.height);
  // Centred in the window, on whole pixels as the web view places boxes.
  panel_.x = std::round((window_.width - panel_.width) / 2);
  panel_.y = std::round((window_.height - panel_.height) / 2);
  column_x_ = panel_.x + kBorder + kPaddingX + kBarsWidth + kGap;
  column_y_ = panel_.y + kBorder + kPaddingY;
}

std::size_t OverlayPainter::shown_offset(std::size_t offset) const {
  if (cut_at_ == 0) return std::min(offset, shown_words_.size());
  // A position at or before the cut maps to 0, which takes in the ellipsis as well. With `cut_at_`
  // 10, byte 15 becomes 15 - 10 + 3 = 8, as the ellipsis is three bytes long.
  if (offset <= cut_at_) return 0;
  return std::min(offset - cut_at_ + look::kEllipsis.size(), shown_words_.size());
}

std::string OverlayPainter::state_font_family() const {
  PangoLayoutLine* line = pango_layout_get_line_readonly(state_.get(), 0);
  // An empty state line has no runs and so no font to name; the result is then an empty string.
  if (!line || !line->runs) return {};
  const auto* run = static_cast<const PangoLayoutRun*>(line->runs->data);
  PangoFontDescription* description = pango_font_describe(run->item->analysis.font);
  // The family name belongs to the description, so it is copied before the description is freed.
  std::string family = pango_font_description_get_family(description) ? pango_font_description_get_family(description) : "";
  pango_font_description_free(description);
  return family;
}

void OverlayPainter::trace_panel(cairo_t* cr) const {
  rounded_rectangle(cr, panel_.x, panel_.y, panel_.width, panel_.height, kRadius);
}

void OverlayPainter::paint(cairo_t* cr, const OverlayFrame& frame, bool composited, int scale) {
  cairo_save(cr);
  // The source operator replaces pixels instead of blending, which clears the surface to fully
  // transparent; the default operator would leave the last frame in place.
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_rgba(cr, 0, 0, 0, 0);
  cairo_paint(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
  if (composited) {
    paint_shadow(cr, scale);
    set_colour(cr, look::kPanel, look::kPanelAlpha);
  } else {
    // Nothing behind the window shows through: the glass is solid.
    set_colour(cr, look::kPanel);
  }
  trace_panel(cr);
  cairo_fill(cr);
  // The border, inside the pill's edge.
  rounded_rectangle(cr, panel_.x + kBorder / 2, panel_.y + kBorder / 2, panel_.width - kBorder,
                    panel_.height - kBorder, kRadius - kBorder / 2);
  // A stroke is centred on its path, so the path above lies half a border inside the edge and the
  // line covers just the outermost pixel of the panel.
  cairo_set_line_width(cr, kBorder);
  set_colour(cr, look::kLineBase);
  cairo_stroke(cr);
  paint_bars(cr, frame);
  paint_text(cr, frame);
  cairo_restore(cr);
}

void OverlayPainter::paint_shadow(cairo_t* cr, int scale) {
  // The blur is costly, and an unchanged layout is painted over and over while bars and colours
  // move. Anything else that comes to affect the shadow's look has to be added to this comparison.
  const bool current = shadow_.surface && shadow_.scale == scale && shadow_.window == window_ &&
                       shadow_.panel.x == panel_.x && shadow_.panel.y == panel_.y &&
                       shadow_.panel.width == panel_.width && shadow_.panel.height == panel_.height;
  if (!current) {
    // `Shadow` does not release its surface on assignment, so the old one is destroyed before it
    // is overwritten.
    if (shadow_.surface) cairo_surface_destroy(shadow_.surface);
    shadow_ = {cairo_image_surface_create(CAIRO_FORMAT_ARGB32, window_.width * scale, window_.height * scale), panel_,
               window_, scale};
    cairo_surface_set_device_scale(shadow_.surface, scale, scale);
    cairo_t* layer = cairo_create(shadow_.surface);
    for (const BoxShadow& shadow : kShadows) {
      // The mask holds coverage alone, and black at the shadow's alpha is painted through it. Both
      // shadows build up in the one cached surface.
      cairo_surface_t* mask = cairo_image_surface_create(CAIRO_FORMAT_A8, window_.width * scale, window_.height * scale);
      cairo_surface_set_device_scale(mask, scale, scale);
      cairo_t* shape = cairo_create(mask);
      rounded_rectangle(shape, panel_.x - shadow.spread, panel_.y - shadow.spread + shadow.offset_y,
                        panel_.width + 2 * shadow.spread, panel_.height + 2 * shadow.spread,
                        std::max(0.0, kRadius + shadow.spread));
      cairo_set_source_rgba(shape, 0, 0, 0, 1);
      cairo_fill(shape);
      cairo_destroy(shape);
      // CSS blur is twice the standard deviation, and the mask is blurred in device pixels: a blur
      // of 40 at scale 2 gives sigma 40.
      blur(mask, shadow.blur / 2 * scale);
      cairo_set_source_rgba(layer, 0, 0, 0, shadow.alpha);
      cairo_mask_surface(layer, mask, 0, 0);
      cairo_surface_destroy(mask);
    }
    cairo_destroy(layer);
  }
  // A box's shadow shows only outside the box.
  cairo_save(cr);
  // Under the even-odd rule the panel lies inside both shapes and is left out of the clip.
  // Otherwise the shadow would darken the translucent panel from behind.
  cairo_rectangle(cr, 0, 0, window_.width, window_.height);
  trace_panel(cr);
  cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
  cairo_clip(cr);
  cairo_set_source_surface(cr, shadow_.surface, 0, 0);
  cairo_paint(cr);
  cairo_restore(cr);
}

OverlayRect OverlayPainter::bar(int index, const OverlayFrame& frame) const {
  // The bars' box is centred on the two lines of text beside it.
  const double header_height = std::max(kBarsHeight, name_line_.height + state_line_.height);
  // With a name line of 13 px the header is 33 px high, so the 24 px box starts 4.5 px down and
  // its bottom is 28.5 px below the column's top. Bars grow upwards from there.
  const double bottom = column_y_ + (header_height - kBarsHeight) / 2 + kBarsHeight;
  const double height = look::bar_height(frame.state, index, frame.tick, frame.state_since_ms);
  return {panel_.x + kBorder + kPaddingX + index * (kBarWidth + kBarGap), bottom - height, kBarWidth, height};
}

OverlayRect OverlayPainter::state_line_box() const {
  PangoRectangle extent{};
  pango_layout_get_extents(state_.get(), nullptr, &extent);
  return {column_x_, column_y_ + name_line_.height, to_px(extent.width), state_line_.height};
}

void OverlayPainter::paint_bars(cairo_t* cr, const OverlayFrame& frame) const {
  for (int index = 0; index < look::kBarCount; ++index) {
    const OverlayRect rect = bar(index, frame);
    set_colour(cr, frame.bar_colours[static_cast<std::size_t>(index)]);
    rounded_rectangle(cr, rect.x, rect.y, rect.width, rect.height, kBarWidth / 2);
    cairo_fill(cr);
  }
}

void OverlayPainter::apply_word_colours(const OverlayFrame& frame) const {
  PangoAttrList* attributes = pango_attr_list_new();
  // `fresh_from` counts bytes of the shown words, not of the whole text. Its default `npos` is
  // past any text, so nothing fades; at full opacity an empty list replaces the earlier fade.
  if (frame.fresh_from < shown_words_.size() && frame.fresh_opacity < 1) {
    PangoAttribute* fading =
        pango_attr_foreground_alpha_new(static_cast<guint16>(std::clamp(frame.fresh_opacity, 0.0, 1.0) * 65534 + 1));
    // The fade sets alpha only and the colour still comes from the Cairo source. The value runs
    // from 1 to 65535, with 0.5 giving 32768; it stays above 0 because Pango takes an alpha of 0
    // as not set.
    fading->start_index = static_cast<guint>(frame.fresh_from);
    fading->end_index = PANGO_ATTR_INDEX_TO_TEXT_END;
    pango_attr_list_insert(attributes, fading);
  }
  pango_layout_set_attributes(words_.get(), attributes);
  pango_attr_list_unref(attributes);
}

void OverlayPainter::paint_text(cairo_t* cr, const OverlayFrame& frame) const {
  auto show_line = [cr](PangoLayout* layout, int index, double x, double baseline) {
    PangoLayoutLine* line = pango_layout_get_line_readonly(layout, index);
    if (!line) return;
    // Pango places a single line by its baseline, not its top. Drawing line by line lets the fixed
    // line heights replace the layout's own spacing.
    cairo_move_to(cr, x, baseline);
    pango_cairo_show_layout_line(cr, line);
  };
  set_colour(cr, look::kTextLow);
  show_line(name_.get(), 0, column_x_, column_y_ + name_line_.baseline);
  set_colour(cr, look::kTextHigh);
  show_line(state_.get(), 0, column_x_, column_y_ + name_line_.height + state_line_.baseline);
  if (word_lines_ == 0) return;
  // New attributes make Pango lay the text out again, so they are set before any line is fetched
  // from the layout.
  apply_word_colours(frame);
  set_colour(cr, look::kTextMid);
  const double words_top = column_y_ + name_line_.height + state_line_.height + kWordsGap;
  // With a name line of 13 px the words start 13 + 20 + 4 = 37 px below the column's top, and the
  // second line's box starts 18 px lower, at 55.
  for (int index = 0; index < word_lines_; ++index) {
    show_line(words_.get(), index, column_x_, words_top + index * word_line_.height + word_line_.baseline);
  }
}

}  // namespace murmurly::platform::gtk
