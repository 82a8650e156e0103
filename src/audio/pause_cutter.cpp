/*
 * Turns speech probabilities into cut positions. push marks each window as speech or pause and
 * tracks the speech since the last cut and the start of the current pause, which decide whether to
 * cut. The flags of the whole recording are kept, so a cut can fall at an earlier window and
 * speech_within can trim a range afterwards. Positions are windows inside and samples at the
 * public methods.
 */
#include "audio/pause_cutter.h"

#include <algorithm>

namespace murmurly::audio {

PauseCutter::PauseCutter(CutRules rules)
    : rules_(rules),
      least_speech_windows_(0),
      least_pause_windows_(0),
      margin_windows_(0),
      longest_piece_windows_(std::max<std::size_t>(2, windows(rules.longest_piece))) {
  // A pause or a stretch of speech counts once it lasts at least its span:
  // rounded up to whole windows.
  const auto rounded_up = [this](std::chrono::milliseconds span) {
    // With the default rules 600 ms are 9600 samples, or 18.75 windows, which become 19; 3000 ms
    // become 94 windows and the 200 ms margin 7.
    const std::size_t samples = static_cast<std::size_t>(span.count()) * rules_.sample_rate / 1000;
    return std::max<std::size_t>(1, (samples + rules_.window - 1) / rules_.window);
  };
  least_speech_windows_ = rounded_up(rules.least_speech);
  least_pause_windows_ = rounded_up(rules.least_pause);
  margin_windows_ = rounded_up(rules.margin);
}

// Whole windows in `span`, rounded down: a piece stays within its longest length.
std::size_t PauseCutter::windows(std::chrono::milliseconds span) const {
  return static_cast<std::size_t>(span.count()) * rules_.sample_rate / 1000 / rules_.window;
}

std::optional<std::size_t> PauseCutter::push(float probability) {
  const std::size_t index = speech_.size();
  const bool was_speaking = speaking_;
  speaking_ = was_speaking ? probability >= rules_.speech_ends : probability >= rules_.speech_starts;
  speech_.push_back(speaking_);
  if (speaking_) {
    ++speech_since_cut_;
  } else if (was_speaking || index == 0) {
    pause_start_ = index;
  }
  const std::size_t end = index + 1;

  // After a cut inside a pause, only the part behind the cut counts for the new piece.
  const std::size_t pause = speaking_ ? 0 : end - std::max(pause_start_, cut_window_);
  // By default, speech in windows 0 to 93 and a pause from 94 on cut when window 112 arrives: the
  // pause is 19 windows long and the cut falls at window 103, sample 52736.
  if (pause >= least_pause_windows_ && speech_since_cut_ >= least_speech_windows_)
    return cut(std::max(pause_start_, cut_window_) + pause / 2);
  if (end - cut_window_ >= longest_piece_windows_) return cut(cut_at_longest_pause(end));
  return std::nullopt;
}

// The middle of the longest pause in the piece ending at window `end`; a
// pause at the piece's very start (the rest of the one cut before) does not
// count. The end itself when there is none.
std::size_t PauseCutter::cut_at_longest_pause(std::size_t end) const {
  std::size_t best_start = 0, best_length = 0;
  std::size_t at = cut_window_;
  while (at < end && !speech_[at]) ++at;  // the piece's leading pause
  while (at < end) {
    if (speech_[at]) {
      ++at;
      continue;
    }
    const std::size_t start = at;
    while (at < end && !speech_[at]) ++at;
    // Strictly longer, so the earliest of equal pauses wins. A pause still running at `end`
    // competes too.
    if (at - start > best_length) {
      best_start = start;
      best_length = at - start;
    }
  }
  return best_length == 0 ? end : best_start + best_length / 2;
}

std::size_t PauseCutter::cut(std::size_t at_window) {
  cut_window_ = at_window;
  // A cut at an earlier pause leaves windows already heard to the new piece, so its speech is
  // recounted. After a cut in the running pause this gives 0, and the same pause cannot cut again.
  speech_since_cut_ = static_cast<std::size_t>(
      std::count(speech_.begin() + static_cast<std::ptrdiff_t>(at_window), speech_.end(), true));
  return at_window * rules_.window;
}

SampleRange PauseCutter::speech_within(std::size_t from, std::size_t to) const {
  const std::size_t window = rules_.window;
  const std::size_t first = from / window;
  const std::size_t last = std::min(speech_.size(), (to + window - 1) / window);
  std::optional<std::size_t> begin, end;
  for (std::size_t w = first; w < last; ++w) {
    if (!speech_[w]) continue;
    if (!begin) begin = w * window;
    end = (w + 1) * window;
  }
  if (!begin) return {from, from};
  if (last == speech_.size() && speech_.back() && to > speech_.size() * window) end = to;
  const std::size_t margin = static_cast<std::size_t>(rules_.margin.count()) * rules_.sample_rate / 1000;
  // Compared before subtracting, because the unsigned difference would wrap below zero.
  const std::size_t trimmed_begin = *begin > from + margin ? *begin - margin : from;
  return {trimmed_begin, std::min(to, *end + margin)};
}

std::optional<SampleRange> PauseCutter::piece_if_pause_lasts() const {
  if (speaking_ || speech_since_cut_ < least_speech_windows_) return std::nullopt;
  const std::size_t pause = speech_.size() - std::max(pause_start_, cut_window_);
  // From here the whole margin fits behind the speech, so the range stays the same if the pause
  // goes on to a cut: by default that cut leaves 9 silent windows, 4608 samples, more than the
  // margin's 3200.
  if (pause < margin_windows_) return std::nullopt;
  return speech_within(piece_start(), samples_seen());
}

// What follows the last cut is not reported; the caller has to add that final piece.
std::vector<std::size_t> cut_points(std::span<const float> probabilities, const CutRules& rules) {
  PauseCutter cutter(rules);
  std::vector<std::size_t> cuts;
  for (float p : probabilities)
    if (auto at = cutter.push(p)) cuts.push_back(*at);
  return cuts;
}

}  // namespace murmurly::audio
