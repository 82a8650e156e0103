#pragma once
// What the overlay shows for a dictation state, apart from any drawing: the
// five bars (they are not a level meter, they only show which phase runs),
// the state line, the words recognised so far and the window's size. The
// drawing (overlay_painter.h) and the window (overlay_window.h) follow it.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace murmurly::platform::gtk::overlay_look {

inline constexpr int kBarCount = 5;
inline constexpr int kTickIntervalMs = 110;
inline constexpr int kFlatBarHeight = 4;

// The window: its size without words, and the most it grows to while it
// shows them.
inline constexpr int kWidth = 240;
inline constexpr int kHeight = 88;
inline constexpr int kMaxWidth = 480;
inline constexpr int kMaxHeight = 132;
// Between the window's edge and the panel (room for its shadow).
inline constexpr int kInset = 6;

// Colour changes of the bars and the arrival of new words are eased in.
inline constexpr int kToneFadeMs = 150;
inline constexpr int kWordsFadeMs = 180;

struct Rgb {
  double red = 0;
  double green = 0;
  double blue = 0;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

// The pages' visual tokens the overlay uses.
inline constexpr Rgb kPanel{16 / 255.0, 18 / 255.0, 22 / 255.0};  // bg-panel
inline constexpr double kPanelAlpha = 0.85;                          // the glass style's
inline constexpr Rgb kLineBase{0x26 / 255.0, 0x2c / 255.0, 0x36 / 255.0};
inline constexpr Rgb kLineStrong{0x39 / 255.0, 0x41 / 255.0, 0x4e / 255.0};
inline constexpr Rgb kTextHigh{0xe7 / 255.0, 0xeb / 255.0, 0xf2 / 255.0};
inline constexpr Rgb kTextMid{0xa7 / 255.0, 0xb0 / 255.0, 0xbf / 255.0};
inline constexpr Rgb kTextLow{0x6c / 255.0, 0x75 / 255.0, 0x89 / 255.0};
inline constexpr Rgb kAccent{0x7d / 255.0, 0xd3 / 255.0, 0xfc / 255.0};
inline constexpr Rgb kSignalRec{0xf8 / 255.0, 0x71 / 255.0, 0x71 / 255.0};

// The page's easing curves: colours moved on the --ease curve, new text
// faded in on ease-out. Both map a progress of 0..1 to 0..1.
double ease(double progress);
double ease_out(double progress);

enum class Tone { signal_rec, accent, line_strong };

Rgb colour_of(Tone tone);
// "accent", "signal-rec", "line-strong": the token's name.
std::string_view name_of(Tone tone);

int next_tick(int tick);

// Height in pixels of bar `index` (0 = leftmost). `drawn_at_ms` is the time
// the transcribing shape is computed for: the moment that state arrived, so
// the shape holds still.
double bar_height(std::string_view state, int index, int tick, double drawn_at_ms);
Tone bar_tone(std::string_view state, int index, int tick);

// "Listening", "Transcribing", "Error", "Ready"; empty for any other state.
std::string_view state_line(std::string_view state);

// Words show while listening and are kept while the rest is recognised.
bool shows_words(std::string_view state);

// The text as one line of words: runs of white space (line breaks included)
// become one space, none at either end.
std::string one_line(std::string_view text);

// Where the shown part of `text` (one line of words) starts, given whether a
// candidate fits the room: 0 when the whole text fits, else the start of the
// first word of the longest tail that fits behind an ellipsis ("…" + tail).
// When not even the last word fits, the longest end of it that does (cut
// between characters, never inside one).
std::size_t tail_start(std::string_view text, const std::function<bool(std::string_view candidate)>& fits);
inline constexpr std::string_view kEllipsis = "\u2026";

struct Size {
  int width = 0;
  int height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

// The window around a panel of this size: never smaller than the overlay
// without words, never larger than its most.
Size window_size_for(double panel_width, double panel_height);

}  // namespace murmurly::platform::gtk::overlay_look
