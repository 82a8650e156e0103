#pragma once
// Where a long recording is cut into pieces that can be recognised one by
// one while the speaker goes on: in the pauses they make anyway. It reads
// the speech probability of each window of the recording (a speech
// detector's), as the windows come, and says where a piece ends:
//
// - after at least `least_speech` of speech since the last cut, a pause of
//   `least_pause` ends the piece in the middle of that pause;
// - a piece never grows past `longest_piece`: there it is cut in the middle
//   of its longest pause, or at that length when it has none.
//
// Cuts fall on window boundaries, so every sample lies in exactly one piece.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "audio/trim.h"

namespace murmurly::audio {

struct CutRules {
  std::size_t window = 512;  // samples per probability
  std::uint32_t sample_rate = 16000;
  std::chrono::milliseconds least_speech{3000};
  std::chrono::milliseconds least_pause{600};
  std::chrono::milliseconds longest_piece{20000};
  // Speech begins where the probability reaches `speech_starts` and lasts
  // until it falls below `speech_ends`: a word's quieter end stays speech.
  float speech_starts = 0.5f;
  float speech_ends = 0.35f;
  // Kept before the first and after the last window of speech when a piece
  // is trimmed.
  std::chrono::milliseconds margin{200};
};

class PauseCutter {
 public:
  explicit PauseCutter(CutRules rules = {});

  // Takes the next window's speech probability; returns the sample at which
  // a piece ends (and the next begins) when this window completes one.
  std::optional<std::size_t> push(float probability);

  // Samples covered by the windows taken so far.
  std::size_t samples_seen() const { return speech_.size() * rules_.window; }
  // Where the piece being recorded begins.
  std::size_t piece_start() const { return cut_window_ * rules_.window; }

  // The speech inside [from, to), with the margins, within [from, to); an
  // empty range (begin == end) when no window there is speech. Samples past
  // the windows taken count as speech when the last window was speech: the
  // speaker was still talking.
  SampleRange speech_within(std::size_t from, std::size_t to) const;

  // While the speaker pauses after enough speech to end a piece, once the
  // pause has outlasted the margin kept after the speech: the speech of the
  // piece being recorded as it will be trimmed should the pause go on long
  // enough to cut it. None at any other time. A piece can be recognised from
  // here on; the cut, if it comes, says whether it was this piece.
  std::optional<SampleRange> piece_if_pause_lasts() const;

 private:
  std::size_t windows(std::chrono::milliseconds span) const;
  std::size_t cut_at_longest_pause(std::size_t end) const;
  std::size_t cut(std::size_t at_window);

  CutRules rules_;
  std::size_t least_speech_windows_;
  std::size_t least_pause_windows_;
  std::size_t margin_windows_;
  std::size_t longest_piece_windows_;
  std::vector<bool> speech_;  // one flag per window taken
  bool speaking_ = false;
  std::size_t cut_window_ = 0;
  std::size_t speech_since_cut_ = 0;  // windows
  std::size_t pause_start_ = 0;       // window where the current pause began
};

// Every cut of a whole recording's probabilities, in order.
std::vector<std::size_t> cut_points(std::span<const float> probabilities, const CutRules& rules = {});

}  // namespace murmurly::audio
