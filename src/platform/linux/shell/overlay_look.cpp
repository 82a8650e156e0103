/*
 * Turns a dictation state, a tick and a time into plain values for the overlay: bar heights and
 * tones, the state line, the shown tail of the words and the window size. The functions share no
 * state, so the results depend only on the arguments and, for the tail, on the caller's `fits`
 * test. Text goes through two steps: `one_line` joins the words with single spaces, and
 * `tail_start` relies on those spaces to find where words begin.
 */
#include "platform/linux/shell/overlay_look.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace murmurly::platform::gtk::overlay_look {

namespace {

// A CSS cubic-bezier(x1, y1, x2, y2) timing function at `progress`: the
// curve's x is solved for by Newton's method, then its y read off.
double cubic_bezier(double x1, double y1, double x2, double y2, double progress) {
  if (progress <= 0) return 0;
  if (progress >= 1) return 1;
  auto coordinate = [](double p1, double p2, double t) {
    return 3 * (1 - t) * (1 - t) * t * p1 + 3 * (1 - t) * t * t * p2 + t * t * t;
  };
  auto slope = [](double p1, double p2, double t) {
    return 3 * (1 - t) * (1 - t) * p1 + 6 * (1 - t) * t * (p2 - p1) + 3 * t * t * (1 - p2);
  };
  double t = progress;
  // Newton's method starts at t = progress and stops once x is within 1e-6 of it. A nearly flat
  // slope also ends the loop, since dividing by it would throw t far off, and the clamp keeps each
  // step on the curve.
  for (int step = 0; step < 8; ++step) {
    const double error = coordinate(x1, x2, t) - progress;
    const double derivative = slope(x1, x2, t);
    if (std::abs(error) < 1e-6 || std::abs(derivative) < 1e-6) break;
    t = std::clamp(t - error / derivative, 0.0, 1.0);
  }
  return coordinate(y1, y2, t);
}

}  // namespace

double ease(double progress) { return cubic_bezier(0.4, 0, 0.2, 1, progress); }

double ease_out(double progress) { return cubic_bezier(0, 0, 0.58, 1, progress); }

Rgb colour_of(Tone tone) {
  switch (tone) {
    case Tone::signal_rec:
      return kSignalRec;
    case Tone::accent:
      return kAccent;
    case Tone::line_strong:
      return kLineStrong;
  }
  return kLineStrong;
}

std::string_view name_of(Tone tone) {
  switch (tone) {
    case Tone::signal_rec:
      return "signal-rec";
    case Tone::accent:
      return "accent";
    case Tone::line_strong:
      return "line-strong";
  }
  return "line-strong";
}

int next_tick(int tick) { return (tick + 1) % kBarCount; }

double bar_height(std::string_view state, int index, int tick, double drawn_at_ms) {
  // Heights run from 6 to 22 in steps of 4, and each tick moves the pattern one bar to the left:
  // at tick 4, bar 3 gets 7 % 5 = 2 and so 6 + 2 * 4 = 14.
  if (state == "recording") return 6 + ((index + tick) % kBarCount) * 4;
  if (state == "transcribing") return 8 + 4 * std::sin((drawn_at_ms / 150 + index) * 0.7);
  return kFlatBarHeight;
}

Tone bar_tone(std::string_view state, int index, int tick) {
  if (state == "error") return Tone::signal_rec;
  if (state == "transcribing") return Tone::accent;
  // At tick 2 bars 0 to 2 are lit; the lit run grows with the tick and drops back to one bar when
  // `next_tick` wraps from 4 to 0.
  if (state == "recording" && index <= tick) return Tone::accent;
  return Tone::line_strong;
}

std::string_view state_line(std::string_view state) {
  if (state == "recording") return "Listening";
  if (state == "transcribing") return "Transcribing";
  if (state == "error") return "Error";
  if (state == "idle") return "Ready";
  return "";
}

bool shows_words(std::string_view state) { return state == "recording" || state == "transcribing"; }

namespace {

// ASCII white space and the Unicode line and paragraph separators; other
// bytes (every byte of a multi-byte character among them) are word bytes.
std::size_t space_length(std::string_view text, std::size_t at) {
  const char byte = text[at];
  if (byte == ' ' || byte == '\t' || byte == '\n' || byte == '\r' || byte == '\f' || byte == '\v') return 1;
  // The no-break space and the ideographic space count as white space too. Each separator takes
  // several bytes in UTF-8, so its full length is returned for the caller to skip.
  for (std::string_view separator : {std::string_view("\u2028"), std::string_view("\u2029"),
                                     std::string_view("\u00a0"), std::string_view("\u3000")}) {
    if (text.substr(at, separator.size()) == separator) return separator.size();
  }
  return 0;
}

}  // namespace

std::string one_line(std::string_view text) {
  std::string line;
  line.reserve(text.size());
  bool pending_space = false;
  for (std::size_t at = 0; at < text.size();) {
    if (const std::size_t space = space_length(text, at)) {
      // A space is only noted here and written before the next word byte, so none ends up at
      // either end: "  a \n b " becomes "a b".
      pending_space = !line.empty();
      at += space;
      continue;
    }
    if (pending_space) line.push_back(' ');
    pending_space = false;
    line.push_back(text[at++]);
  }
  return line;
}

namespace {

// The first position in `starts` (ascending) from which the rest of the text
// fits behind an ellipsis; a later start leaves less text, so whether it
// fits changes only once, and halving finds where. The last start when
// none fits.
std::size_t first_fitting(std::string_view text, const std::vector<std::size_t>& starts,
                          const std::function<bool(std::string_view candidate)>& fits) {
  auto fits_from = [&](std::size_t start) { return fits(std::string(kEllipsis) + std::string(text.substr(start))); };
  std::size_t low = 0;
  // `starts` must not be empty, or this subtraction wraps around. With starts 4, 9 and 15 where
  // the text fits from 9 on, middle 9 fits, 4 does not, and 9 is returned.
  std::size_t high = starts.size() - 1;
  if (!fits_from(starts[high])) return starts[high];
  while (low < high) {
    const std::size_t middle = (low + high) / 2;
    if (fits_from(starts[middle])) {
      high = middle;
    } else {
      low = middle + 1;
    }
  }
  return starts[low];
}

bool starts_character(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) != 0x80; }

}  // namespace

std::size_t tail_start(std::string_view text, const std::function<bool(std::string_view candidate)>& fits) {
  if (text.empty() || fits(text)) return 0;
  std::vector<std::size_t> word_starts;
  for (std::size_t at = 1; at < text.size(); ++at) {
    if (text[at - 1] == ' ' && text[at] != ' ') word_starts.push_back(at);
  }
  const std::size_t last_word = word_starts.empty() ? 0 : word_starts.back();
  if (!word_starts.empty()) {
    const std::size_t start = first_fitting(text, word_starts, fits);
    // `first_fitting` returns the last start both when it fits and when nothing does, so that one
    // result has to be tested again.
    if (start != last_word || fits(std::string(kEllipsis) + std::string(text.substr(start)))) return start;
  }
  // Not even the last word fits: its end, cut between two characters.
  std::vector<std::size_t> character_starts;
  // The search begins one byte further on because the cut at the word's own start has already
  // failed. A last word of a single character leaves no cut, and its start is returned.
  for (std::size_t at = last_word + 1; at < text.size(); ++at) {
    if (starts_character(text[at])) character_starts.push_back(at);
  }
  return character_starts.empty() ? last_word : first_fitting(text, character_starts, fits);
}

Size window_size_for(double panel_width, double panel_height) {
  // A panel 300.2 wide gives 301 + 12 = 313; one 200.3 wide gives 213, which is raised to 240.
  const int width = static_cast<int>(std::ceil(panel_width)) + 2 * kInset;
  const int height = static_cast<int>(std::ceil(panel_height)) + 2 * kInset;
  return {std::clamp(width, kWidth, kMaxWidth), std::clamp(height, kHeight, kMaxHeight)};
}

}  // namespace murmurly::platform::gtk::overlay_look
