/*
 * Transcribes a whole recording with whisper.cpp and returns its segments and words with times in
 * milliseconds. recognise_with_times checks the input, runs the model on a private state and
 * passes that state to collect, which reads every result out of it. For each segment with text,
 * text_tokens drops the marker tokens and words_of joins the remaining ones into words.
 */
#include "engines/timed_recognition.h"

#include <whisper.h>

#include <algorithm>
#include <climits>
#include <memory>

#include "common/text.h"
#include "engines/decoding_params.h"
#include "engines/loaded_model.h"
#include "engines/local_engine.h"
#include "models/model_file_check.h"

namespace murmurly::engine_local {

namespace {

// whisper.cpp counts time in steps of 10 ms.
constexpr std::int64_t kMsPerStep = 10;

struct FreeState {
  void operator()(whisper_state* state) const { whisper_free_state(state); }
};
using OwnState = std::unique_ptr<whisper_state, FreeState>;

std::vector<TimedToken> text_tokens(whisper_context* context, whisper_state* state, int segment) {
  std::vector<TimedToken> tokens;
  // Text tokens have ids below the end-of-text token, so one comparison sorts out the markers.
  const whisper_token first_special = whisper_token_eot(context);
  const int count = whisper_full_n_tokens_from_state(state, segment);
  for (int i = 0; i < count; ++i) {
    const whisper_token_data data = whisper_full_get_token_data_from_state(state, segment, i);
    if (data.id >= first_special) continue;  // timestamps and other markers
    const char* text = whisper_full_get_token_text_from_state(context, state, segment, i);
    tokens.push_back({text ? text : "", data.t0 * kMsPerStep, data.t1 * kMsPerStep});
  }
  return tokens;
}

TimedRecognition collect(whisper_context* context, whisper_state* state) {
  TimedRecognition out;
  const int segments = whisper_full_n_segments_from_state(state);
  for (int i = 0; i < segments; ++i) {
    const char* text = whisper_full_get_segment_text_from_state(state, i);
    TimedSegment segment;
    segment.start_ms = whisper_full_get_segment_t0_from_state(state, i) * kMsPerStep;
    // An end before the start is raised to the start, giving a segment of zero length instead of a
    // negative one.
    segment.end_ms = std::max(segment.start_ms, whisper_full_get_segment_t1_from_state(state, i) * kMsPerStep);
    segment.text = std::string(text::trim_space(text::to_utf8_lossy(text ? text : "")));
    // A segment that is blank after trimming is left out before its tokens are read.
    if (segment.text.empty()) continue;
    segment.words = words_of(text_tokens(context, state, i));
    out.segments.push_back(std::move(segment));
  }
  const int language = whisper_full_lang_id_from_state(state);
  if (language >= 0) {
    if (const char* code = whisper_lang_str(language)) out.language = code;
  }
  return out;
}

}  // namespace

std::vector<TimedWord> words_of(const std::vector<TimedToken>& tokens) {
  std::vector<TimedWord> words;
  std::string raw;  // the word's bytes: a character may span two tokens
  // Bytes are converted only once the word is complete, because a lossy conversion of half a
  // character would damage it. A word that turns out blank is removed again.
  auto close_word = [&] {
    if (!words.empty()) words.back().text = std::string(text::trim_space(text::to_utf8_lossy(raw)));
    if (!words.empty() && words.back().text.empty()) words.pop_back();
    raw.clear();
  };
  for (const auto& token : tokens) {
    // The tokens " Hel" (0 to 200), "lo" (200 to 350) and " you" (350 to 500) become "Hello" from
    // 0 to 350 and "you" from 350 to 500. The first token opens a word even without a leading
    // space.
    const bool starts_word = words.empty() || (!token.text.empty() && token.text.front() == ' ');
    if (starts_word) {
      // Has to run before the push: it writes the collected text into the last word, which must
      // still be the old one.
      close_word();
      words.push_back({"", token.start_ms, token.end_ms});
    }
    raw += token.text;
    // The later end wins, so a token with an earlier end time cannot shorten the word.
    words.back().end_ms = std::max(words.back().end_ms, token.end_ms);
  }
  close_word();
  return words;
}

Result<TimedRecognition> recognise_with_times(const AppHandle& app, std::span<const float> samples,
                                              std::string_view model_name, std::optional<std::string> language,
                                              const TimedOptions& options) {
  auto model = TRY(LocalEngine::ready_model(app, model_name));
  if (samples.empty()) return fail("Input sample buffer was empty.");
  if (samples.size() > static_cast<std::size_t>(INT_MAX)) return fail("the recording is too long to transcribe");
  // A state of its own: the model's kept one stays free for dictations.
  OwnState state(whisper_init_state(model->context()));
  if (!state) return fail(models::kModelLoadFailed);

  RecognitionOptions recognition;
  recognition.prompt = options.prompt;
  recognition.abandon = options.abandon;
  whisper_full_params params = decoding_params(language ? language->c_str() : "auto", recognition);
  params.token_timestamps = true;
  if (options.progress) {
    // whisper.cpp takes a plain function pointer, which a capturing lambda cannot become, so the
    // caller's function travels as user data. The pointer stays valid because `options` outlives
    // this blocking call.
    params.progress_callback = [](whisper_context*, whisper_state*, int percent, void* report) {
      (*static_cast<const std::function<void(int)>*>(report))(percent);
    };
    params.progress_callback_user_data = const_cast<std::function<void(int)>*>(&options.progress);
  }
  const int result = whisper_full_with_state(model->context(), state.get(), params, samples.data(),
                                             static_cast<int>(samples.size()));
  // Checked before the result code, so a stopped run is reported as abandoned and not as a
  // whisper.cpp failure. A flag set just as the run ends also discards the finished text.
  if (options.abandon && options.abandon->load()) return fail(kRecognitionAbandoned);
  if (result != 0) return fail(whisper_failure_text(result));
  return collect(model->context(), state.get());
}

}  // namespace murmurly::engine_local
