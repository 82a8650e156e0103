#pragma once
// Files transcribed in the application (dropped on the main window, or
// chosen with "Transcribe a file…" in the History view): with the configured
// engine, model and dictionary, at idle priority so that a dictation always
// goes first, one file at a time. The transcript is kept in the history,
// marked with its file; it is never typed into another application.
#include <atomic>
#include <string>
#include <vector>

#include "common/result.h"
#include "runtime/app_handle.h"
#include "store/history.h"

namespace murmurly {

struct CommandSpec;

namespace transcripts {

// {"path", "state", "progress", "error", "entryId"}: state "transcribing"
// (progress from 0 to 1, as the file goes), "complete" (entryId: the
// history row), "error" (error: why) or "cancelled".
inline constexpr const char* kFileTranscriptionEvent = "file-transcription";
inline constexpr const char* kAlreadyTranscribing =
    "another file is being transcribed; wait for it to finish or cancel it";

// The file being transcribed, as its slot in TranscribeState holds it.
struct RunningFile {
  explicit RunningFile(std::string file) : path(std::move(file)) {}
  const std::string path;
  std::atomic<bool> cancel = false;
  // Whoever settles it first (the end of the work, or a cancel) tells the pages.
  bool settle() { return !settled.exchange(true); }

 private:
  std::atomic<bool> settled = false;
};

// Transcribes the file and stores its history row; the row, or the
// failure's text ("cannot transcribe {path}: {reason}", kCancelled after a
// cancel, kAlreadyTranscribing). Returns once the file is done.
Result<HistoryEntry> transcribe_file_to_history(AppHandle& app, const std::string& path);

// Stops the file being transcribed at once: the pages are told, and nothing
// is stored for it. Nothing happens when no file is being transcribed.
void cancel_file_transcription(AppHandle& app);

}  // namespace transcripts

// transcribe_file {"path"} and cancel_file_transcription {}.
std::vector<CommandSpec> file_commands();

}  // namespace murmurly
