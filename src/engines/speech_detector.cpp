/*
 * Runs whisper.cpp's voice activity detector over audio that arrives in pieces of any length.
 * SpeechDetector keeps two things between calls, the network's memory and the samples short of a
 * window; feed advances both and reset clears both. speech_probabilities puts a reset on either
 * side of one feed, so a recording neither inherits state from earlier audio nor leaves any
 * behind.
 */
#include "engines/speech_detector.h"

#include <whisper.h>

#include <climits>
#include <utility>

#include <fmt/format.h>

#include "engines/whisper_log.h"

namespace murmurly::speech {

void SpeechDetector::Free::operator()(whisper_vad_context* context) const { whisper_vad_free(context); }

Result<SpeechDetector> SpeechDetector::open(const std::filesystem::path& file) {
  // Comes before the load, which already writes log lines.
  engine_local::quiet_whisper_logs();
  whisper_vad_context_params params = whisper_vad_default_context_params();
  // One window is a few hundred thousand multiplications: more threads
  // would only take cores from the recognition running beside it.
  params.n_threads = 1;
  params.use_gpu = false;
  whisper_vad_context* context = whisper_vad_init_from_file_with_params(file.c_str(), params);
  if (!context) return fail(fmt::format("the speech detector could not be loaded from {}", file.string()));
  SpeechDetector detector(context);
  // whisper.cpp leaves the network's memory as the allocator gave it; only
  // the resetting call clears it.
  detector.reset();
  return detector;
}

Result<std::vector<float>> SpeechDetector::feed(std::span<const float> samples) {
  left_over_.insert(left_over_.end(), samples.begin(), samples.end());
  // Integer division rounds down to whole windows: 300 samples left over plus 800 new ones make
  // 1100, of which 1024 are run as two windows and 76 wait.
  const std::size_t whole = left_over_.size() / kWindowSamples * kWindowSamples;
  if (whole == 0) return std::vector<float>{};
  if (whole > static_cast<std::size_t>(INT_MAX)) return fail("too many samples for the speech detector at once");
  if (!whisper_vad_detect_speech_no_reset(context_.get(), left_over_.data(), static_cast<int>(whole)))
    return fail("the speech detector failed to run");
  const float* probabilities = whisper_vad_probs(context_.get());
  // Copied out because the array belongs to the context, and a later run replaces its contents.
  std::vector<float> out(probabilities, probabilities + whisper_vad_n_probs(context_.get()));
  left_over_.erase(left_over_.begin(), left_over_.begin() + static_cast<std::ptrdiff_t>(whole));
  return out;
}

void SpeechDetector::reset() {
  whisper_vad_reset_state(context_.get());
  left_over_.clear();
}

Result<std::vector<float>> speech_probabilities(SpeechDetector& detector, std::span<const float> samples) {
  detector.reset();
  auto probabilities = detector.feed(samples);
  detector.reset();
  return probabilities;
}

}  // namespace murmurly::speech
