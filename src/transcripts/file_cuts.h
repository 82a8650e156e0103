#pragma once
// Where a long recording is cut into the pieces it is recognised in. A piece
// is at most ten minutes long: whisper.cpp computes the spectrogram of its
// whole input, and the cloud service takes one upload at a time, so pieces
// keep memory and uploads the same size whatever the file's length. Each cut
// falls in a pause shortly before the ten-minute mark: the longest the speech
// detector hears there, or, without the detector (or when it hears no pause),
// the middle of the quietest second.
#include <chrono>
#include <cstddef>
#include <span>

#include "common/result.h"

namespace murmurly::speech {
class SpeechDetector;
}

namespace murmurly::transcripts {

inline constexpr std::size_t kSampleRate = 16000;
inline constexpr std::size_t kLongestPiece = 10 * 60 * kSampleRate;
// The stretch before the mark searched for a pause.
inline constexpr std::size_t kCutSearch = 60 * kSampleRate;

// Where to end a piece that begins `piece`'s samples, which hold at least
// `longest` of them: a sample in (longest - search, longest]. `detector`
// may be null.
std::size_t cut_in_pause(std::span<const float> piece, speech::SpeechDetector* detector,
                         std::size_t longest = kLongestPiece, std::size_t search = kCutSearch);

// The middle of the quietest second of `samples` (of all of them when
// shorter than a second).
std::size_t quietest_second(std::span<const float> samples);

}  // namespace murmurly::transcripts
