#include "pipeline/transcribe.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include "runtime/command_handler.h"
#include "audio/capture_session.h"
#include "audio/trim.h"
#include "audio/wav.h"
#include "engines/cloud_engine.h"
#include "engines/local_engine.h"
#include "engines/model_keeper.h"
#include "output/dictionary.h"
#include "output/injection.h"
#include "pipeline/cues.h"
#include "engines/piece_text.h"
#include "pipeline/dictation.h"
#include "pipeline/live_pieces.h"
#include "pipeline/overlay.h"
#include "pipeline/transcribe_state.h"
#include "store/db.h"
#include "store/dictionary_store.h"
#include "store/history.h"
#include "store/settings.h"

namespace murmurly {

Json JsonCodec<transcribe::CaptureEvent>::write(const transcribe::CaptureEvent& event) {
  Json out = Json::object();
  out["state"] = event.state;
  out["text"] = to_json(event.text);
  out["error"] = to_json(event.error);
  return out;
}

namespace transcribe {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kTestRecording = std::chrono::seconds(5);

void broadcast(AppHandle& app, CaptureEvent event) { app.events.emit(kCaptureEvent, to_json(event)); }

struct EngineResult {
  std::string text;
  std::string engine;
  std::optional<std::string> model;
  std::optional<std::string> language;
};

struct OpenedSession {
  std::shared_ptr<audio::CaptureSession> session;
  Settings settings;
  std::vector<DictEntry> entries;
};

// Opens a session on the configured microphone; changes nothing on failure.
// `before_opening` runs once nothing but the microphone's opening stands in
// the way of the dictation.
Result<OpenedSession> open_session(AppHandle& app, const std::function<void()>& before_opening = [] {}) {
  auto pool = TRY(app.db.pool());
  auto settings = TRY(settings::load(*pool));
  auto* backend = TRY(audio::require_audio(app));
  before_opening();
  auto session = TRY(audio::CaptureSession::start(*backend, settings.input_device));
  engine_local::prepare_for_dictation(app, settings);
  auto entries = enabled_entries(*pool);
  return OpenedSession{std::make_shared<audio::CaptureSession>(std::move(session)), std::move(settings),
                       entries ? std::move(*entries) : std::vector<DictEntry>{}};
}

live::RecognizePiece piece_recognizer(AppHandle& app, const Settings& settings) {
  if (settings.engine == "cloud") {
    return [&app, language = settings.cloud_language](std::span<const float> samples, const std::string&,
                                                      live::PieceSignals&) -> Result<live::PieceText> {
      // The service takes no prompt: each piece is an ordinary upload.
      auto wav = TRY(audio::samples_to_wav_bytes(samples));
      auto reply = TRY(engine_cloud::transcribe(app.platform.keys, wav, language));
      return live::PieceText{std::move(reply.text), std::move(reply.language)};
    };
  }
  return [&app, model = settings.local_model, fast = settings.fast_short_dictations](
             std::span<const float> samples, const std::string& prompt,
             live::PieceSignals& signals) -> Result<live::PieceText> {
    auto options = engine_local::recognition_options(samples.size(), fast);
    options.prompt = prompt;
    options.abandon = &signals.stop;
    options.decoding = &signals.decoding;
    auto text = TRY(LocalEngine::transcribe(app, samples, model, local_language(model), std::move(options)));
    return live::PieceText{std::move(text), std::nullopt};
  };
}

// The recording is followed from now on, and cut into pieces recognised while
// it goes on, where the speech detector is there.
void begin_dictation(AppHandle& app, OpenedSession opened) {
  cues::capture_opened(app, *opened.session);
  live::announce(app, "");
  const bool cloud = opened.settings.engine == "cloud";
  live::PieceEngine engine{cloud ? "cloud" : "local", cloud ? kCloudModel : opened.settings.local_model,
                           piece_recognizer(app, opened.settings), glossary(std::move(opened.entries)),
                           opened.settings.show_live_text};
  // The local engine's work can be stopped, and each of its calls costs a
  // whole encoder pass; the cloud service gets each piece in an upload of
  // its own, once, as it is cut.
  engine.can_stop = engine.join_waiting = !cloud;
  auto live = live::LiveDictation::follow(app, opened.session, std::move(engine));
  // Stored before the session: a stop that finds the session finds its pieces.
  if (auto replaced = app.transcribe.live.exchange(std::move(live)); replaced && *replaced) (*replaced)->cancel();
  // A session left there by a concurrent start is dropped, which stops it.
  app.transcribe.active_capture.exchange(std::move(opened.session));
  app.transcribe.started_at.exchange(Clock::now());
}

std::int64_t elapsed_ms(std::optional<Clock::time_point> started) {
  if (!started) return 0;
  auto elapsed = Clock::now() - *started;
  if (elapsed.count() < 0) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
}

Result<EngineResult> transcribe_locally(AppHandle& app, const std::vector<float>& samples, const Settings& settings,
                                        const std::vector<std::string>& words) {
  auto language = local_language(settings.local_model);
  auto options = engine_local::recognition_options(samples.size(), settings.fast_short_dictations);
  options.prompt = pieces::prompt_for(words, "");
  auto text = app.blocking.run([&]() -> Result<std::string> {
    try {
      return LocalEngine::transcribe(app, samples, settings.local_model, language, options);
    } catch (const std::exception& e) {
      return fail(std::string("transcription task failed: ") + e.what());
    }
  });
  if (!text) return fail(text.error());
  return EngineResult{std::move(*text), "local", settings.local_model, std::nullopt};
}

Result<EngineResult> transcribe_in_cloud(AppHandle& app, const std::vector<float>& samples, const Settings& settings) {
  auto wav = TRY(audio::samples_to_wav_bytes(samples));
  auto reply = TRY(engine_cloud::transcribe(app.platform.keys, wav, settings.cloud_language));
  return EngineResult{std::move(reply.text), "cloud", kCloudModel, std::move(reply.language)};
}

Result<EngineResult> run_engine(AppHandle& app, const std::vector<float>& samples, const Settings& settings,
                                const std::vector<std::string>& words) {
  if (settings.engine == "cloud") return transcribe_in_cloud(app, samples, settings);
  return transcribe_locally(app, samples, settings, words);
}

// The text of a recording: its pieces' where it was cut while it recorded
// (the engine they ran on is the one chosen at the start), the whole
// recording's otherwise.
Result<EngineResult> recognise(AppHandle& app, Recording& recording, const Settings& settings,
                               const std::vector<DictEntry>& entries) {
  // What was heard before the microphone went is still dictated; only a
  // recording left with nothing says why.
  if (is_silent(recording.samples)) {
    return fail(recording.interrupted ? cut_off_text(*recording.interrupted) : std::string(kSilenceText));
  }
  if (recording.live) {
    if (auto pieces = recording.live->finish(recording.samples)) {
      if (!*pieces) return fail((*pieces).error());
      const auto& engine = recording.live->engine();
      return EngineResult{std::move((*pieces)->text), engine.name, engine.model, std::move((*pieces)->language)};
    }
  }
  auto samples = audio::trim_silence(std::move(recording.samples));
  return run_engine(app, samples, settings, glossary(entries));
}

// Shows the failure on the overlay and to the pages, and returns it.
std::unexpected<std::string> report_failure(AppHandle& app, std::string error) {
  live::announce(app, "");
  overlay::set_state(app, "error");
  cues::dictation_failed(app);
  app.transcribe.status->finished(app.events, /*succeeded=*/false);
  broadcast(app, {"error", std::nullopt, error});
  return fail(std::move(error));
}

bool type_result(AppHandle& app, const Settings& settings, const std::string& text) {
  if (!settings.auto_inject) return false;
  if (text.empty()) return true;
  injection::InsertOptions options;
  options.insert_method = settings.insert_method;
  options.paste_keys =
      settings.paste_shortcut == "ctrl-shift-v" ? platform::PasteKeys::ctrl_shift_v : platform::PasteKeys::ctrl_v;
  auto typed = injection::inject(app, text, options);
  // The text stays in the history (injected false) for the user to copy.
  if (!typed) fmt::print(stderr, "[murmurly] dictation not typed: {}\n", typed.error());
  return typed.has_value();
}

void record_history(sql::Pool& pool, const EngineResult& result, const std::string& text, std::int64_t duration_ms,
                    bool injected) {
  HistoryEntry draft;
  draft.text = text;
  draft.engine = result.engine;
  draft.model = result.model;
  draft.language = result.language;
  draft.duration_ms = duration_ms;
  draft.injected = injected;
  // A dictation that cannot be recorded (a full disk, a locked database) still
  // succeeds; only the row is missing, and the log says why.
  auto entry = new_history_entry(std::move(draft));
  Status stored = entry ? insert_history(pool, *entry) : Status(fail(entry.error()));
  if (!stored) {
    fmt::print(stderr, "[murmurly] dictation not saved in the history: {}\n", stored.error());
    std::fflush(stderr);
  }
}

}  // namespace

std::string cut_off_text(const std::string& why) {
  return fmt::format("The recording was cut off before anything was heard ({}). Dictate again once the microphone "
                     "is back.",
                     why);
}

std::vector<std::string> glossary(std::vector<DictEntry> entries) {
  // Time stamps are RFC 3339 texts in UTC: their order is their text's.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const DictEntry& a, const DictEntry& b) { return a.updated_at > b.updated_at; });
  std::vector<std::string> words;
  for (auto& entry : entries)
    if (entry.enabled) words.push_back(std::move(entry.replacement));
  return words;
}

bool is_silent(std::span<const float> samples) {
  for (float s : samples)
    if (std::fabs(s) >= kSilenceThreshold) return false;
  return true;
}

std::optional<std::string> local_language(std::string_view model_name) {
  if (model_name.size() > 2 && model_name.ends_with(".en")) return "en";
  return std::nullopt;
}

Status start_capture(AppHandle& app) {
  if (app.transcribe.active_capture.occupied()) return fail(kAlreadyRunning);
  // The overlay answers the press before the sound server has opened the
  // microphone (a few to tens of milliseconds), and goes when it cannot.
  bool shown = false;
  auto opened = open_session(app, [&] {
    overlay::set_state(app, "recording");
    shown = true;
  });
  if (!opened) {
    if (shown) overlay::set_state(app, "idle");
    return fail(std::move(opened).error());
  }
  begin_dictation(app, std::move(*opened));
  app.transcribe.status->recording(app.events);
  broadcast(app, {"recording", std::nullopt, std::nullopt});
  return {};
}

Result<Recording> end_capture(AppHandle& app) {
  auto session = app.transcribe.active_capture.take();
  if (!session || !*session) return fail(kNotRunning);
  auto started = app.transcribe.started_at.take();
  std::int64_t duration_ms = elapsed_ms(started);

  overlay::set_state(app, "transcribing");
  app.transcribe.status->transcribing(app.events);
  broadcast(app, {"transcribing", std::nullopt, std::nullopt});
  auto live = app.transcribe.live.take();
  // Nothing reads the capture any more once it is finished.
  if (live && *live) (*live)->stop_following();
  auto samples = std::move(**session).finish();
  auto interrupted = (*session)->interruption();
  session->reset();
  cues::capture_ended(app);
  return Recording{std::move(samples), duration_ms, std::move(interrupted), live ? std::move(*live) : nullptr};
}

Result<std::string> stop_capture(AppHandle& app) { return run_transcription(app, TRY(end_capture(app))); }

Result<std::string> run_transcription(AppHandle& app, std::vector<float> samples, std::int64_t duration_ms) {
  return run_transcription(app, Recording{std::move(samples), duration_ms, std::nullopt, nullptr});
}

Result<std::string> run_transcription(AppHandle& app, Recording recording) {
  // Without the database or the settings the dictation cannot go on; the
  // overlay shows the failure rather than staying on "transcribing".
  auto pool = app.db.pool();
  auto settings = pool ? settings::load(**pool) : Result<Settings>(fail(pool.error()));
  if (!settings) {
    if (recording.live) recording.live->cancel();
    return report_failure(app, settings.error());
  }
  auto entries = enabled_entries(**pool);
  auto words = entries ? *entries : std::vector<DictEntry>{};

  auto result = recognise(app, recording, *settings, words);
  if (!result) {
    if (recording.live) recording.live->cancel();
    return report_failure(app, result.error());
  }

  std::string text = dictionary::apply(result->text, words);
  bool injected = type_result(app, *settings, text);
  record_history(**pool, *result, text, recording.duration_ms, injected);

  live::announce(app, "");
  overlay::set_state(app, "idle");
  app.transcribe.status->finished(app.events, /*succeeded=*/true);
  broadcast(app, {"complete", text, std::nullopt});
  return text;
}

void cancel_capture(AppHandle& app) {
  auto session = app.transcribe.active_capture.take();
  app.transcribe.started_at.take();
  if (auto live = app.transcribe.live.take(); live && *live) (*live)->cancel();
  if (session && *session) cues::capture_ended(app);  // what the microphone hears of it is thrown away
  session.reset();  // stops the microphone and discards the samples
  live::announce(app, "");
  overlay::set_state(app, "idle");
  app.transcribe.status->cancelled(app.events);
  broadcast(app, {"cancelled", std::nullopt, std::nullopt});
}

Result<std::string> transcribe_now(AppHandle& app) {
  begin_dictation(app, TRY(open_session(app)));
  overlay::set_state(app, "recording");
  app.transcribe.status->recording(app.events);
  std::this_thread::sleep_for(kTestRecording);
  return stop_capture(app);
}

}  // namespace transcribe

std::vector<CommandSpec> capture_commands() {
  return {
      make_command("start_capture", [](AppHandle& app) { return transcribe::start_capture(app); }),
      make_command("stop_capture", [](AppHandle& app) { return transcribe::stop_capture(app); }),
      make_command("cancel_capture",
                   [](AppHandle& app) -> Status {
                     // After any start a key has queued, so that it cannot
                     // open the microphone again behind the cancel.
                     dictation::cancel(app);
                     return {};
                   }),
      make_command("transcribe_now", [](AppHandle& app) { return transcribe::transcribe_now(app); }),
      make_command("toggle_capture",
                   [](AppHandle& app) -> Status {
                     dictation::toggle(app);
                     return {};
                   }),
      make_command("get_dictation_state", [](AppHandle& app) -> Result<std::string> { return dictation::state(app); }),
  };
}

}  // namespace murmurly
