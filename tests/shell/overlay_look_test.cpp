// What the overlay shows for a state, apart from any drawing: the bars, the
// state line, the words' one line and which end of it fits, the window's size.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "platform/linux/shell/overlay_look.h"

namespace murmurly::platform::gtk::overlay_look {
namespace {

// Collects the bars from left to right for comparison as one list. The time matters to
// "transcribing"; the other states tested here leave it at 0.
std::vector<double> heights(std::string_view state, int tick, double drawn_at = 0) {
  std::vector<double> all;
  for (int index = 0; index < kBarCount; ++index) all.push_back(bar_height(state, index, tick, drawn_at));
  return all;
}

std::vector<std::string> tones(std::string_view state, int tick) {
  std::vector<std::string> all;
  for (int index = 0; index < kBarCount; ++index) all.emplace_back(name_of(bar_tone(state, index, tick)));
  return all;
}

TEST(OverlayBars, FollowTheStateAndTheTick) {
  struct Case {
    const char* state;
    int tick;
    std::vector<double> heights;
    std::vector<std::string> tones;
  };
  const std::string a = "accent";
  const std::string g = "line-strong";
  const std::string r = "signal-rec";
  // While recording, the heights expected are 6 + 4 * ((bar + tick) mod 5), and the bars up to the
  // tick's number are lit. At tick 2 the first bar is 6 + 4 * 2 = 14, the fourth wraps round to 6,
  // and three are lit. The other states listed keep flat bars in one tone, and an unknown or empty
  // state looks like "idle".
  const Case cases[] = {
      {"recording", 0, {6, 10, 14, 18, 22}, {a, g, g, g, g}},
      {"recording", 2, {14, 18, 22, 6, 10}, {a, a, a, g, g}},
      {"recording", 4, {22, 6, 10, 14, 18}, {a, a, a, a, a}},
      {"error", 3, {4, 4, 4, 4, 4}, {r, r, r, r, r}},
      {"idle", 3, {4, 4, 4, 4, 4}, {g, g, g, g, g}},
      {"paused", 1, {4, 4, 4, 4, 4}, {g, g, g, g, g}},
      {"", 0, {4, 4, 4, 4, 4}, {g, g, g, g, g}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.state << " at tick " << c.tick);
    EXPECT_EQ(heights(c.state, c.tick), c.heights);
    EXPECT_EQ(tones(c.state, c.tick), c.tones);
  }
}

TEST(OverlayBars, TranscribingHoldsTheSineShapeOfTheMomentItArrived) {
  const double arrived = 1050;  // (1050 / 150 + i) * 0.7 = (7 + i) * 0.7
  const auto shape = heights("transcribing", 0, arrived);
  for (int index = 0; index < kBarCount; ++index) {
    // The sine swings by 4 around 8, hence the bounds of 4 and 12 below. The first bar gives 8 + 4
    // * sin(4.9), about 4.07.
    EXPECT_NEAR(shape[index], 8 + 4 * std::sin((7 + index) * 0.7), 1e-9);
    EXPECT_GE(shape[index], 4);
    EXPECT_LE(shape[index], 12);
  }
  EXPECT_EQ(heights("transcribing", 3, arrived), shape) << "the tick plays no part";
  EXPECT_EQ(tones("transcribing", 0), std::vector<std::string>(kBarCount, "accent"));
}

TEST(OverlayBars, FiveTicksWalkTheLitBarsThroughOneCycle) {
  std::vector<int> lit;
  int tick = 0;
  // Six readings for a cycle of five: the last one shows the wrap, when the count falls from 5
  // back to 1.
  for (int step = 0; step <= 5; ++step) {
    lit.push_back(static_cast<int>(std::ranges::count(tones("recording", tick), "accent")));
    tick = next_tick(tick);
  }
  EXPECT_EQ(lit, (std::vector<int>{1, 2, 3, 4, 5, 1}));
}

TEST(OverlayStateLine, NamesTheFourStatesExactlyAndNothingElse) {
  const std::pair<const char*, const char*> cases[] = {
      {"recording", "Listening"}, {"transcribing", "Transcribing"}, {"error", "Error"}, {"idle", "Ready"},
      {"Idle", ""},               {"idle ", ""},                   {"complete", ""},   {"", ""},
  };
  // The match is exact, so a capital letter or a trailing space already yields no line. The quotes
  // in the message make such a space visible.
  for (const auto& [state, line] : cases) EXPECT_EQ(state_line(state), line) << '"' << state << '"';
  EXPECT_TRUE(shows_words("recording"));
  EXPECT_TRUE(shows_words("transcribing"));
  for (const char* state : {"idle", "error", "paused", ""}) EXPECT_FALSE(shows_words(state)) << state;
}

TEST(OverlayWords, BecomeOneLine) {
  // A run of white space of any kind listed, including CR LF, the Unicode line and paragraph
  // separators and the no-break space, becomes one plain space, and none is left at the ends.
  // Characters of several bytes come through whole.
  const std::pair<const char*, const char*> cases[] = {
      {"hello world", "hello world"},
      {"  hello \n\n world\t", "hello world"},
      {"first line\r\nsecond\u2028third\u2029fourth", "first line second third fourth"},
      {"no\u00a0break", "no break"},
      {"日本語 と 😀", "日本語 と 😀"},
      {" \n\t ", ""},
      {"", ""},
  };
  for (const auto& [text, line] : cases) EXPECT_EQ(one_line(text), line) << '"' << text << '"';
}

// Room for `bytes` bytes stands in for a width in pixels.
auto room_for(std::size_t bytes) {
  // Takes the number by value, so the returned test stays valid after this function has ended.
  return [bytes](std::string_view candidate) { return candidate.size() <= bytes; };
}

TEST(OverlayWords, ShowTheLongestEndThatFitsFromAWordOn) {
  const std::string ellipsis(kEllipsis);
  struct Case {
    const char* what;
    std::string text;
    std::size_t room;
    std::string shown;  // "…" + the tail, or the whole text
  };
  // The ellipsis counts towards the room with its 3 bytes. With room for 12, "three four" would
  // need 13, so just "four" is shown. When not even the last word fits, it is cut between
  // characters: "ßeres" takes 6 bytes, 9 with the ellipsis, and the ö before it would need 2 more.
  const Case cases[] = {
      {"all of it fits", "one two three", 13, "one two three"},
      {"the end from a word on", "one two three four", 14, ellipsis + "three four"},
      {"no more than fits", "one two three four", 12, ellipsis + "four"},
      {"only the last word", "alpha beta gamma", 8, ellipsis + "gamma"},
      {"the last word cut, never inside a character", "ein schönes größeres", 9, ellipsis + "ßeres"},
      {"one long word", "abcdefghij", 6, ellipsis + "hij"},
      {"nothing at all", "", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto start = tail_start(c.text, room_for(c.room));
    // A start of 0 means that the whole text fits and gets no ellipsis. Other values are byte
    // offsets of the first character shown.
    const std::string shown = start == 0 ? c.text : ellipsis + c.text.substr(start);
    EXPECT_EQ(shown, c.shown);
  }
}

TEST(OverlayWindow, GrowsWithItsPanelBetweenItsSmallestAndLargestSize) {
  // The window is the panel plus 12 px each way, rounded up and then held between 240 x 88 and 480
  // x 132. For the second case, 300.4 + 12 = 312.4 gives 313, and 80 + 12 gives 92. In the last,
  // 60 + 12 = 72 is raised to 88 while the width stays at 472, so the two directions are limited
  // separately.
  const std::pair<std::array<double, 2>, Size> cases[] = {
      {{150.2, 60}, {240, 88}},   // the pill without words: the window of the page
      {{300.4, 80}, {313, 92}},   // a panel's fractions round up
      {{700, 300}, {480, 132}},   // never past the largest
      {{460, 60}, {472, 88}},
  };
  for (const auto& [panel, window] : cases) EXPECT_EQ(window_size_for(panel[0], panel[1]), window) << panel[0];
}

}  // namespace
}  // namespace murmurly::platform::gtk::overlay_look
