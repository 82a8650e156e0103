// The overlay's drawing off screen: the pages' Inter registered for the
// process, the pill's size with and without words, and its pixels.
#include <gtest/gtest.h>

#include <cairo.h>
#include <pango/pangocairo.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/linux/shell/overlay_painter.h"
#include "platform/linux/shell/private_fonts.h"
#include "ui_assets.h"

namespace murmurly::platform::gtk {
namespace {

namespace look = overlay_look;

// Tells which family Pango really used, by shaping the text and asking the font of the first run.
// The requested description would not do, because its sans-serif fallback steps in silently when
// Inter is not found.
std::string family_drawn(PangoFontMap* font_map, const char* text) {
  auto context = adopt(pango_font_map_create_context(font_map));
  auto layout = adopt(pango_layout_new(context.get()));
  PangoFontDescription* description = pango_font_description_from_string("Inter, sans-serif 13px");
  pango_layout_set_font_description(layout.get(), description);
  pango_font_description_free(description);
  pango_layout_set_text(layout.get(), text, -1);
  // The line and its runs belong to the layout and are not freed here. The text must not be empty,
  // since an empty line has no run to look at.
  PangoLayoutLine* line = pango_layout_get_line_readonly(layout.get(), 0);
  const auto* run = static_cast<const PangoLayoutRun*>(line->runs->data);
  PangoFontDescription* used = pango_font_describe(run->item->analysis.font);
  // Copied into a string before the description is freed, because the name returned points into
  // it.
  std::string family = pango_font_description_get_family(used);
  pango_font_description_free(used);
  return family;
}

// Registered once for the whole program, as the shell does: fontconfig
// keeps naming the files.
const PrivateFonts& pages_fonts() {
  static const PrivateFonts fonts = PrivateFonts::load(overlay_font_files());
  return fonts;
}

TEST(PrivateFonts, ThePagesInterIsDrawnWithAndBrokenFilesAreNamedAndLeftOut) {
  // Fatal, because front() is called on this list further down.
  ASSERT_EQ(overlay_font_files().size(), 3u) << "regular and medium Latin, regular extended Latin";
  EXPECT_EQ(pages_fonts().count(), 3u);
  // The message is built only when the check fails, so front() is not called on an empty list.
  EXPECT_TRUE(pages_fonts().problems().empty()) << pages_fonts().problems().front();
  auto font_map = adopt(pango_cairo_font_map_new());
  EXPECT_EQ(family_drawn(font_map.get(), "Listening"), "Inter");
  // Just the first run is examined, and it starts with the Ł, so the answer is about an extended
  // letter.
  EXPECT_EQ(family_drawn(font_map.get(), "Łódź"), "Inter") << "extended Latin";

  const auto real = overlay_font_files().front();
  // Half of a real file still begins like a WOFF2 font but ends too early, so it fails while being
  // read as one. The noise below has no such beginning and is turned down by fontconfig instead,
  // which gives the two different messages.
  const std::vector<unsigned char> truncated(real.begin(), real.begin() + static_cast<std::ptrdiff_t>(real.size() / 2));
  const std::vector<unsigned char> noise(4096, 0x5a);
  // Holds views into the two vectors above, which have to outlive it.
  const std::vector<std::span<const unsigned char>> broken = {truncated, noise};
  const PrivateFonts fonts = PrivateFonts::load(broken);
  EXPECT_EQ(fonts.count(), 0u);
  ASSERT_EQ(fonts.problems().size(), 2u);
  // The messages count fonts from 1, in the order they were passed.
  EXPECT_EQ(fonts.problems()[0], "cannot use the application's font 1: it is not a readable WOFF2 font");
  EXPECT_EQ(fonts.problems()[1], "cannot use the application's font 2: fontconfig does not take it as a font");
}

class OverlayPainting : public ::testing::Test {
 protected:
  void SetUp() override {
    // This call also registers the fonts if no earlier test has, and it comes before the font map
    // that must find them is created.
    ASSERT_GT(pages_fonts().count(), 0u);
    font_map_ = adopt(pango_cairo_font_map_new());
    painter_ = std::make_unique<OverlayPainter>(font_map_.get());
  }

  // The frame for a state with its bars' colours settled.
  static OverlayFrame frame_of(std::string_view state, int tick = 0) {
    OverlayFrame frame;
    frame.state = state;
    frame.tick = tick;
    for (int index = 0; index < look::kBarCount; ++index)
      frame.bar_colours[static_cast<std::size_t>(index)] = look::colour_of(look::bar_tone(state, index, tick));
    return frame;
  }

  // Paints into an image of the window's size; each pixel 0xAARRGGBB
  // (premultiplied, as cairo keeps it).
  std::vector<std::uint32_t> paint(const OverlayFrame& frame, bool composited) {
    // The image takes its size from the current layout, so lay_out() has to be called before this.
    const auto size = painter_->window_size();
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size.width, size.height);
    cairo_t* cr = cairo_create(surface);
    painter_->paint(cr, frame, composited, 1);
    cairo_destroy(cr);
    // Cairo may hold back drawing; the pixels may be read directly only after a flush.
    cairo_surface_flush(surface);
    std::vector<std::uint32_t> pixels;
    const auto* data = cairo_image_surface_get_data(surface);
    for (int y = 0; y < size.height; ++y) {
      // Rows are copied one at a time because cairo's stride can be larger than the width. The
      // result has no padding, which is what at() relies on.
      const auto* row = reinterpret_cast<const std::uint32_t*>(data + y * cairo_image_surface_get_stride(surface));
      pixels.insert(pixels.end(), row, row + size.width);
    }
    cairo_surface_destroy(surface);
    return pixels;
  }

  std::uint32_t at(const std::vector<std::uint32_t>& pixels, double x, double y) const {
    // Fractions are cut off to find the pixel. The width is that of the current layout, so pixels
    // painted before another lay_out() must not be looked up afterwards.
    return pixels[static_cast<std::size_t>(y) * painter_->window_size().width + static_cast<std::size_t>(x)];
  }

  // Declared before the painter, which was given a bare pointer to it, so that it is destroyed
  // after the painter.
  GObjectPtr<PangoFontMap> font_map_;
  std::unique_ptr<OverlayPainter> painter_;
};

TEST_F(OverlayPainting, ThePillIsTintedGlassWithACompositorAndSolidWithoutOne) {
  painter_->lay_out("error", "");
  const auto panel = painter_->panel();
  // A point near the left end at half height, where the colour expected is that of the panel
  // alone.
  const double x = panel.x + 6;
  const double y = panel.y + panel.height / 2;
  // bg-panel at 85 %, kept premultiplied: 0xd9 alpha.
  const auto glass = at(paint(frame_of("error"), true), x, y);
  // 85 % of 255 is 216.75, rounded to 217, which is 0xd9.
  EXPECT_EQ(glass >> 24, 0xd9u) << std::hex << glass;
  // Premultiplied, the panel's red of 16 (0x10) becomes 13.6, so 13 and 14 both pass.
  EXPECT_NEAR(static_cast<int>((glass >> 16) & 0xff), 16 * 0.85, 1) << std::hex << glass;
  EXPECT_EQ(at(paint(frame_of("error"), false), x, y), 0xff101216u);
  // Outside the pill: the shadow below it with a compositor, (almost)
  // nothing above it.
  const auto composited = paint(frame_of("error"), true);
  EXPECT_LE(at(composited, panel.x + panel.width / 2, 0) >> 24, 2u);
  EXPECT_GT(at(composited, panel.x + panel.width / 2, panel.y + panel.height + 2) >> 24, 0x10u) << "no shadow";
  // A new cairo image starts out cleared, so 0 means that nothing was painted there: without a
  // compositor there is no shadow.
  EXPECT_EQ(at(paint(frame_of("error"), false), panel.x + panel.width / 2, panel.y + panel.height + 2), 0u);
  // Every bar red, standing 4 px high on the same line.
  for (int index = 0; index < look::kBarCount; ++index) {
    const auto bar = painter_->bar(index, frame_of("error"));
    EXPECT_EQ(bar.height, 4);
    // The bars are opaque even on the tinted pill, so their pixels carry the full colour with
    // alpha 0xff.
    EXPECT_EQ(at(composited, bar.x + 1, bar.y + bar.height / 2), 0xfff87171u) << index;
    EXPECT_EQ(at(composited, bar.x + 1, bar.y - 1) >> 24, 0xd9u) << "above bar " << index << " is the pill";
  }
}

TEST_F(OverlayPainting, WithoutWordsThePillHasThePagesSizeAndWordsGrowItUpToTwoLines) {
  for (const char* state : {"idle", "recording", "transcribing", "error", "paused"}) {
    painter_->lay_out(state, "");
    EXPECT_EQ(painter_->window_size(), (look::Size{240, 88})) << state;
    EXPECT_EQ(painter_->word_lines(), 0);
    // The page's pill: 60 px high, centred.
    EXPECT_EQ(painter_->panel().height, 60) << state;
    // Centred in the window: (88 - 60) / 2 = 14.
    EXPECT_EQ(painter_->panel().y, 14) << state;
  }

  painter_->lay_out("recording", "hello there");
  EXPECT_EQ(painter_->word_lines(), 1);
  EXPECT_EQ(painter_->shown_words(), "hello there");
  const auto one_line = painter_->window_size();
  EXPECT_GT(one_line.height, 88);

  std::string long_text;
  // Sixty words are far more than two lines hold, so the text has to be cut, and the checks below
  // want the cut in front.
  for (int word = 0; word < 60; ++word) long_text += "word" + std::to_string(word) + " ";
  long_text += "the end";
  painter_->lay_out("recording", long_text);
  EXPECT_EQ(painter_->word_lines(), 2);
  EXPECT_GT(painter_->window_size().height, one_line.height);
  EXPECT_LE(painter_->window_size().width, look::kMaxWidth);
  EXPECT_LE(painter_->window_size().height, look::kMaxHeight);
  const auto& shown = painter_->shown_words();
  EXPECT_TRUE(shown.starts_with(look::kEllipsis)) << shown;
  EXPECT_TRUE(shown.ends_with("word59 the end")) << shown;
  // A place in the whole text maps to the same words in the shown end.
  const auto word50 = long_text.find("word50");
  // Offsets count bytes in the whole text. Mapping one has to take off the part that was cut and
  // add the ellipsis put in its place; an offset inside the cut part gives 0.
  EXPECT_EQ(shown.substr(painter_->shown_offset(word50), 6), "word50");
  EXPECT_EQ(painter_->shown_offset(0), 0u) << "cut off in front";

  // A long dictation's text (a minute of speech and more) shows its end the
  // same way.
  std::string minutes;
  for (int word = 0; word < 3000; ++word) minutes += "word" + std::to_string(word) + " ";
  minutes += "the very end";
  painter_->lay_out("transcribing", minutes);
  EXPECT_EQ(painter_->word_lines(), 2);
  EXPECT_TRUE(painter_->shown_words().starts_with(look::kEllipsis));
  EXPECT_TRUE(painter_->shown_words().ends_with("word2999 the very end")) << painter_->shown_words();
  // The whole text is 25,902 bytes long, so the painter has to keep the two lines shown and not
  // the rest.
  EXPECT_LT(painter_->shown_words().size(), 300u);
}

}  // namespace
}  // namespace murmurly::platform::gtk
