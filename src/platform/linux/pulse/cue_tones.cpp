#include "platform/linux/pulse/cue_tones.h"

#include <cmath>
#include <numbers>
#include <span>

namespace murmurly::platform {

namespace {

struct Tone {
  double hertz;
  int milliseconds;
};

// Two notes rising for a start, falling for a stop; two low ones for an error.
std::span<const Tone> notes_of(Cue cue) {
  static constexpr Tone kStart[] = {{660.0, 30}, {990.0, 30}};
  static constexpr Tone kStop[] = {{990.0, 40}, {660.0, 50}};
  static constexpr Tone kError[] = {{311.0, 90}, {0.0, 40}, {262.0, 140}};
  switch (cue) {
    case Cue::start: return kStart;
    case Cue::stop: return kStop;
    case Cue::error: return kError;
  }
  return {};
}

constexpr float kLoudness = 0.25f;
// Each note fades in and out over this many milliseconds, so it starts and
// ends without a click.
constexpr double kEdgeMs = 4.0;

void append_note(std::vector<float>& out, const Tone& note) {
  const std::size_t count = static_cast<std::size_t>(note.milliseconds) * kCueRate / 1000;
  const double edge = kEdgeMs * kCueRate / 1000.0;
  for (std::size_t i = 0; i < count; ++i) {
    const double from_edge = std::min<double>(static_cast<double>(i), static_cast<double>(count - 1 - i));
    const double envelope = std::min(1.0, from_edge / edge);
    const double phase = 2.0 * std::numbers::pi * note.hertz * static_cast<double>(i) / kCueRate;
    out.push_back(static_cast<float>(kLoudness * envelope * std::sin(phase)));
  }
}

}  // namespace

std::vector<float> cue_samples(Cue cue) {
  std::vector<float> samples;
  for (const auto& note : notes_of(cue)) append_note(samples, note);
  return samples;
}

std::chrono::microseconds cue_length(Cue cue) {
  int milliseconds = 0;
  for (const auto& note : notes_of(cue)) milliseconds += note.milliseconds;
  return std::chrono::milliseconds(milliseconds);
}

}  // namespace murmurly::platform
