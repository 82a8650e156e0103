/*
 * Runs one file transcription at a time for the pages and tells them its course as events. A run
 * claims the single slot at app.transcribe.file, builds a job from the stored settings, recognises
 * the file at idle priority and stores the transcript as a history row. A cancel takes the run out
 * of that slot and sets its flag while the work may still be winding down. Both sides then call
 * settle() on the shared RunningFile, and the one that gets true sends the closing event, so the
 * pages hear one ending for each run.
 */
#include "transcripts/file_commands.h"

#include <cmath>
#include <exception>

#include "common/idle_priority.h"
#include "pipeline/transcribe.h"
#include "pipeline/transcribe_state.h"
#include "runtime/command_handler.h"
#include "store/db.h"
#include "store/dictionary_store.h"
#include "store/settings.h"
#include "transcripts/file_transcriber.h"

namespace murmurly::transcripts {

namespace {

// Filled by position in the braces further down: error and entry_id have the same type, so
// swapping them would still compile.
struct FileEvent {
  std::string state;
  std::optional<double> progress;
  std::optional<std::string> error;
  std::optional<std::string> entry_id;
};

void tell(AppHandle& app, const std::string& path, const FileEvent& event) {
  Json payload = Json::object();
  payload["path"] = path;
  payload["state"] = event.state;
  // Every event carries all five keys, with null where a value is missing, so a page can tell an
  // unknown progress from 0.
  payload["progress"] = event.progress ? Json(*event.progress) : Json(nullptr);
  payload["error"] = to_json(event.error);
  payload["entryId"] = to_json(event.entry_id);
  app.events.emit(kFileTranscriptionEvent, payload);
}

// The job as a dictation would run now: the configured engine, model and
// languages, and the enabled dictionary entries.
Result<FileJob> job_for(AppHandle& app, const std::string& path) {
  auto pool = TRY(app.db.pool());
  auto settings = TRY(settings::load(*pool));
  // Not wrapped in TRY: when the entries cannot be read the job goes on with an empty dictionary,
  // whereas unreadable settings fail it.
  auto entries = enabled_entries(*pool);
  FileJob job;
  job.path = path;
  job.name = path;
  job.engine = settings.engine;
  job.model = settings.local_model;
  job.local_language = transcribe::local_language(settings.local_model);
  job.cloud_language = settings.cloud_language;
  if (entries) job.dictionary = std::move(*entries);
  return job;
}

// The pages hear of progress in whole percents: a two-hour file would
// otherwise send thousands of events.
ProgressReport progress_events(AppHandle& app, const std::string& path) {
  // The last percent sits behind a shared_ptr so that copies of the std::function share one count.
  // It starts at -1 so that 0 is sent too. A share of 0.427 goes out as 0.42, and 0.429 after it
  // is dropped. The path is copied, but app is held by reference and must outlive the report.
  return [&app, path, last = std::make_shared<int>(-1)](double done) {
    const int percent = static_cast<int>(std::floor(done * 100.0));
    if (percent == *last) return;
    *last = percent;
    tell(app, path, {"transcribing", percent / 100.0, std::nullopt, std::nullopt});
  };
}

Result<HistoryEntry> store(AppHandle& app, const Transcript& transcript, const std::string& path) {
  HistoryEntry draft;
  draft.text = transcript.text;
  draft.engine = transcript.engine;
  draft.model = transcript.model;
  draft.language = transcript.language;
  draft.duration_ms = transcript.duration_ms;
  draft.injected = false;
  draft.source_file = path;
  auto entry = TRY(new_history_entry(std::move(draft)));
  auto pool = TRY(app.db.pool());
  TRY(insert_history(*pool, entry));
  return entry;
}

Result<HistoryEntry> transcribe_and_store(AppHandle& app, const std::shared_ptr<RunningFile>& running) {
  const std::string& path = running->path;
  auto job = TRY(job_for(app, path));
  auto transcript = run_at_idle_priority([&]() -> Result<Transcript> {
    try {
      // Exceptions are caught inside the callable, so they end the run as an ordinary failure and
      // the caller still clears the slot and sends the closing event.
      return transcribe_file(app, job, running->cancel, progress_events(app, path));
    } catch (const std::exception& error) {
      return fail(cannot_transcribe(path, error.what()));
    }
  });
  if (!transcript) return fail(transcript.error());
  // A cancel that comes now still wins: nothing is stored.
  if (running->cancel) return fail(kCancelled);
  auto entry = store(app, *transcript, path);
  if (!entry) return fail(cannot_transcribe(path, "the transcript could not be saved: " + entry.error()));
  return entry;
}

}  // namespace

Result<HistoryEntry> transcribe_file_to_history(AppHandle& app, const std::string& path) {
  auto running = std::make_shared<RunningFile>(path);
  if (!app.transcribe.file.fill_if_empty(running)) {
    tell(app, path, {"error", std::nullopt, kAlreadyTranscribing, std::nullopt});
    return fail(kAlreadyTranscribing);
  }
  // Sent before any work, because a file that does not announce its length gives no progress
  // reports at all.
  tell(app, path, {"transcribing", 0.0, std::nullopt, std::nullopt});
  auto entry = transcribe_and_store(app, running);
  // Cleared before the closing event, so a page that answers it with the next file does not find
  // the slot taken. It names this run because a cancel may have emptied the slot and another file
  // may hold it by now.
  app.transcribe.file.clear_if(running);
  // After a cancel the pages have been told already.
  if (!running->settle()) return fail(kCancelled);
  if (!entry) {
    // The cancel sets the flag before it settles, so the work can notice the flag and settle
    // first. The cancelled event then comes from here.
    const bool cancelled = entry.error() == kCancelled;
    tell(app, path, {cancelled ? "cancelled" : "error", std::nullopt,
                     cancelled ? std::nullopt : std::optional<std::string>(entry.error()), std::nullopt});
    return entry;
  }
  tell(app, path, {"complete", 1.0, std::nullopt, entry->id});
  return entry;
}

void cancel_file_transcription(AppHandle& app) {
  auto running = app.transcribe.file.take();
  if (!running || !*running) return;
  (*running)->cancel = true;
  // Does not wait for the work to stop. If the run has settled already, its own closing event
  // stands and nothing is sent here.
  if ((*running)->settle()) tell(app, (*running)->path, {"cancelled", std::nullopt, std::nullopt, std::nullopt});
}

}  // namespace murmurly::transcripts

namespace murmurly {

std::vector<CommandSpec> file_commands() {
  return {
      make_command("transcribe_file",
                   [](AppHandle& app, std::string path) { return transcripts::transcribe_file_to_history(app, path); },
                   arg<std::string>("path")),
      make_command("cancel_file_transcription",
                   [](AppHandle& app) -> Status {
                     // Succeeds as well when no file is being transcribed.
                     transcripts::cancel_file_transcription(app);
                     return {};
                   }),
  };
}

}  // namespace murmurly
