#include "transcripts/file_cuts.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <vector>

#include "engines/speech_detector.h"

namespace murmurly::transcripts {

namespace {

constexpr std::size_t kBlock = kSampleRate / 10;  // loudness is summed per 100 ms
// Speech begins at this probability and lasts until it falls below the
// second: a word's quieter end stays speech (as when dictating).
constexpr float kSpeechStarts = 0.5f;
constexpr float kSpeechEnds = 0.35f;
// A shorter silence is a breath inside a word, not a pause.
constexpr std::size_t kShortestPause = 4;  // windows of 32 ms

// The middle of the longest pause the probabilities show, the latest of
// equals (the piece stays as long as it may); none when there is no pause.
std::optional<std::size_t> longest_pause_middle(const std::vector<float>& probabilities) {
  std::size_t best_start = 0, best_length = 0;
  bool speaking = false, in_pause = false;
  std::size_t pause_start = 0;
  for (std::size_t w = 0; w <= probabilities.size(); ++w) {
    // The end of the stretch ends the pause running there.
    if (w < probabilities.size()) {
      speaking = probabilities[w] >= (speaking ? kSpeechEnds : kSpeechStarts);
    } else {
      speaking = true;
    }
    if (!speaking && !in_pause) {
      in_pause = true;
      pause_start = w;
    } else if (speaking && in_pause) {
      in_pause = false;
      const std::size_t length = w - pause_start;
      if (length >= kShortestPause && length >= best_length) {
        best_start = pause_start;
        best_length = length;
      }
    }
  }
  if (best_length == 0) return std::nullopt;
  return (best_start + best_length / 2) * speech::kWindowSamples;
}

}  // namespace

std::size_t quietest_second(std::span<const float> samples) {
  if (samples.size() <= kSampleRate) return std::max<std::size_t>(1, samples.size() / 2);
  std::vector<double> energy(samples.size() / kBlock, 0.0);
  for (std::size_t b = 0; b < energy.size(); ++b)
    for (std::size_t i = b * kBlock; i < (b + 1) * kBlock; ++i) energy[b] += double(samples[i]) * samples[i];
  constexpr std::size_t kBlocksPerSecond = kSampleRate / kBlock;
  double sum = 0.0, best = std::numeric_limits<double>::max();
  std::size_t best_first = 0;
  for (std::size_t b = 0; b < energy.size(); ++b) {
    sum += energy[b];
    if (b >= kBlocksPerSecond) sum -= energy[b - kBlocksPerSecond];
    if (b + 1 < kBlocksPerSecond) continue;
    // The latest of equals, as for pauses.
    if (sum <= best) {
      best = sum;
      best_first = b + 1 - kBlocksPerSecond;
    }
  }
  return best_first * kBlock + kSampleRate / 2;
}

std::size_t cut_in_pause(std::span<const float> piece, speech::SpeechDetector* detector, std::size_t longest,
                         std::size_t search) {
  longest = std::min(longest, piece.size());
  search = std::min(search, longest);
  const std::size_t from = longest - search;
  const auto near_mark = piece.subspan(from, search);
  if (detector) {
    if (auto probabilities = speech::speech_probabilities(*detector, near_mark)) {
      if (auto middle = longest_pause_middle(*probabilities)) return from + std::max<std::size_t>(1, *middle);
    }
  }
  return from + std::min(search, quietest_second(near_mark));
}

}  // namespace murmurly::transcripts
