#pragma once
// Turns an audio or video file into a transcript: the file is decoded as it
// is read, cut into pieces of at most ten minutes in pauses (transcripts/
// file_cuts.h), and each piece is recognised in turn, locally with the times
// of what was said, or uploaded to the cloud service (a failed upload tried
// again as downloads are). Memory stays the same whatever the file's length:
// one piece of 16 kHz samples at a time, and the text.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "runtime/app_handle.h"
#include "store/dictionary_store.h"
#include "transcripts/transcript.h"

namespace murmurly::transcripts {

inline constexpr const char* kCancelled = "cancelled";

// "cannot transcribe {name}: {reason}"
std::string cannot_transcribe(std::string_view name, std::string_view reason);

struct FileJob {
  std::filesystem::path path;  // what is read
  std::string name;            // what messages call it
  std::string engine = "local";
  std::string model;           // the local engine's model
  // The local engine's language, none to detect it; the cloud service's
  // ("auto" to let it detect it).
  std::optional<std::string> local_language;
  std::string cloud_language = "auto";
  // The enabled dictionary entries; empty, the text is left as recognised.
  std::vector<DictEntry> dictionary;
};

// How a piece's upload is tried again.
struct UploadLimits {
  // Nothing sent or received for this long gives an attempt up. The
  // service says nothing while it recognises a piece, so this is longer
  // than a download's.
  std::chrono::milliseconds stall{120'000};
  std::vector<std::chrono::milliseconds> retry_delays{std::chrono::seconds(1), std::chrono::seconds(4),
                                                      std::chrono::seconds(16)};
};

// The defaults, scaled as downloads' are (MURMURLY_DOWNLOAD_TIME_SCALE).
Result<UploadLimits> upload_limits();

// Called with the share of the file done, 0 to 1, from the recognising
// thread; only when the file announces its length.
using ProgressReport = std::function<void(double done)>;

// The file's transcript, or "cannot transcribe {name}: {reason}", or
// kCancelled once `cancel` is set (at the next step of decoding, the next
// step of a local recognition, or the end of an upload in flight).
Result<Transcript> transcribe_file(const AppHandle& app, const FileJob& job, const std::atomic<bool>& cancel,
                                   const ProgressReport& progress = {});
Result<Transcript> transcribe_file(const AppHandle& app, const FileJob& job, const std::atomic<bool>& cancel,
                                   const ProgressReport& progress, const UploadLimits& limits);

}  // namespace murmurly::transcripts
