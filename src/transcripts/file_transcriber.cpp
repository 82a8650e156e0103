/*
 * Turns one media file into a transcript, piece by piece. FileRun decodes into a buffer until it
 * holds more than the longest piece or the file ends, cuts the buffer in a pause, has the piece
 * recognised locally or uploaded, then drops those samples and goes on with the rest. The offset
 * of the current piece places its times and progress within the whole file, so pieces must be
 * handled in order. Text and segments gather as recognised, and the dictionary is applied once,
 * after the last piece.
 */
#include "transcripts/file_transcriber.h"

#include <algorithm>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "audio/media_file.h"
#include "audio/wav.h"
#include "engines/cloud_engine.h"
#include "engines/local_engine.h"
#include "engines/piece_text.h"
#include "engines/speech_detector.h"
#include "engines/timed_recognition.h"
#include "models/download.h"
#include "output/dictionary.h"
#include "pipeline/transcribe.h"
#include "transcripts/file_cuts.h"

namespace murmurly::transcripts {

namespace {

using std::chrono::milliseconds;

// Samples decoded at a time: small enough that a cancel is noticed at once.
constexpr std::size_t kReadBlock = kSampleRate;

// Multiplies before dividing: 8,000 samples give 500 ms, where dividing first would give 0.
std::int64_t ms_of(std::size_t samples) { return static_cast<std::int64_t>(samples * 1000 / kSampleRate); }

// The detector where its file is there; files are cut without it otherwise.
std::optional<speech::SpeechDetector> open_detector() {
  auto file = speech::detector_file();
  if (!file) return std::nullopt;
  auto detector = speech::SpeechDetector::open(*file);
  if (!detector) return std::nullopt;
  return std::move(*detector);
}

// What has been recognised so far.
struct Recognised {
  std::string text;  // the pieces' texts joined, before the dictionary
  std::vector<TimedSegment> segments;
  std::optional<std::string> language;
};

// True when cancelled before the time is up.
bool cancelled_while_waiting(const std::atomic<bool>& cancel, milliseconds delay) {
  // Sleeps at most 20 ms at a time, so a cancel during a 16-second delay is noticed almost at
  // once. A zero delay skips the loop and just returns the flag.
  const auto until = std::chrono::steady_clock::now() + delay;
  while (std::chrono::steady_clock::now() < until) {
    if (cancel) return true;
    std::this_thread::sleep_for(std::min(milliseconds(20), delay));
  }
  return cancel.load();
}

// The state of one file, good for a single run(): the offset and the gathered text are not reset,
// and transcript() may move the text out. It keeps references to its arguments, which must outlive
// it.
class FileRun {
 public:
  FileRun(const AppHandle& app, const FileJob& job, const std::atomic<bool>& cancel, const ProgressReport& progress,
          const UploadLimits& limits)
      : app_(app), job_(job), cancel_(cancel), progress_(progress), limits_(limits) {}

  Result<Transcript> run() {
    auto media = audio::MediaFile::open(job_.path);
    if (!media) return fail(cannot_transcribe(job_.name, media.error()));
    // 16 samples make a millisecond at 16 kHz: 1,500 ms are 24,000 samples. The total stays 0 when
    // no length is announced, and report() then stays silent.
    if (auto announced = media->announced_ms()) total_samples_ = static_cast<std::size_t>(*announced) * 16;
    // The model loads while the first piece is decoded.
    if (job_.engine != "cloud") {
      model_loaded_ = std::async(std::launch::async, [this] { (void)LocalEngine::ready_model(app_, job_.model); });
    }
    auto detector = open_detector();
    glossary_ = job_.dictionary.empty() ? std::vector<std::string>{} : transcribe::glossary(job_.dictionary);

    std::vector<float> buffer;
    // Room for a full piece at once, 9.6 million floats or about 38 MB; growing step by step would
    // hold two copies during each move.
    buffer.reserve(kLongestPiece + kReadBlock);
    bool ended = false;
    while (true) {
      // One sample past the longest piece tells whether the file goes on.
      while (!ended && buffer.size() <= kLongestPiece) {
        if (cancel_) return fail(kCancelled);
        // The last read shrinks to fit: with 9,600,000 samples held it asks for just one more.
        auto read = media->read(buffer, std::min(kReadBlock, kLongestPiece + 1 - buffer.size()));
        if (!read) return fail(cannot_transcribe(job_.name, read.error()));
        ended = *read == 0;
      }
      if (buffer.empty()) break;
      // A file of exactly ten minutes ends with 9,600,000 samples and stays one piece. A 12-minute
      // file reaches 9,600,001 and is cut in the tenth minute, say at 9:40; the 20 seconds left
      // over stay in the buffer, and the remaining 2:20 form the last piece.
      const std::size_t cut = ended && buffer.size() <= kLongestPiece
                                  ? buffer.size()
                                  : cut_in_pause(buffer, detector ? &*detector : nullptr);
      TRY(recognise_piece(std::span<const float>(buffer.data(), cut)));
      buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(cut));
      // Moved on only after the piece is recognised, since its times and progress are counted from
      // the old offset.
      offset_ += cut;
    }
    if (offset_ == 0) return fail(cannot_transcribe(job_.name, "it has no audio"));
    report(1.0);
    return transcript();
  }

 private:
  Status recognise_piece(std::span<const float> piece) {
    if (cancel_) return fail(kCancelled);
    if (job_.engine == "cloud") return upload_piece(piece);
    return recognise_locally(piece);
  }

  Status recognise_locally(std::span<const float> piece) {
    // Waits for the background load before the first piece. get() leaves the future invalid, so
    // later pieces skip this.
    if (model_loaded_.valid()) model_loaded_.get();
    engine_local::TimedOptions options;
    options.prompt = pieces::prompt_for(glossary_, recognised_.text);
    options.abandon = &cancel_;
    options.progress = [this, length = piece.size()](int percent) {
      report_within_piece(length, percent / 100.0);
    };
    auto heard = engine_local::recognise_with_times(app_, piece, job_.model, job_.local_language, options);
    if (!heard) {
      // The flag is checked as well as the error, so a recognition that fails in some other way
      // after a cancel still counts as cancelled.
      if (heard.error() == engine_local::kRecognitionAbandoned || cancel_) return fail(kCancelled);
      return fail(cannot_transcribe(job_.name, heard.error()));
    }
    const std::int64_t shift = ms_of(offset_);
    // whisper.cpp ends a segment where its 30-second window ends, past the
    // end of a shorter piece: no time may lie beyond the audio.
    const std::int64_t length = ms_of(piece.size());
    // For a piece of 140,000 ms that begins at 580,000 ms, a segment end of 150,000 is cut to
    // 140,000 and becomes 720,000 in the file.
    auto within = [length, shift](std::int64_t ms) { return std::clamp<std::int64_t>(ms, 0, length) + shift; };
    for (auto& segment : heard->segments) {
      segment.start_ms = within(segment.start_ms);
      segment.end_ms = within(segment.end_ms);
      for (auto& word : segment.words) {
        word.start_ms = within(word.start_ms);
        word.end_ms = within(word.end_ms);
      }
      // The text is appended before the segment is moved away.
      pieces::append_piece(recognised_.text, segment.text);
      recognised_.segments.push_back(std::move(segment));
    }
    if (!recognised_.language) recognised_.language = heard->language;
    report_within_piece(piece.size(), 1.0);
    return {};
  }

  // Uploaded once, and again after each of the delays while the failure is
  // one worth trying again; then the service's last word fails the file.
  Status upload_piece(std::span<const float> piece) {
    auto wav = audio::samples_to_wav_bytes(piece);
    if (!wav) return fail(cannot_transcribe(job_.name, wav.error()));
    std::size_t retries = 0;
    while (true) {
      auto reply = engine_cloud::upload(app_.platform.keys, *wav, job_.cloud_language, limits_.stall);
      // Checked once the upload returns, so a reply that arrives after a cancel is dropped.
      if (cancel_) return fail(kCancelled);
      if (reply) {
        std::string text;
        pieces::append_piece(text, reply->text);  // trimmed
        // A piece without speech adds no segment. Otherwise the whole piece becomes one segment
        // without word times.
        if (!text.empty())
          recognised_.segments.push_back({ms_of(offset_), ms_of(offset_ + piece.size()), text, {}});
        pieces::append_piece(recognised_.text, text);
        if (!recognised_.language) recognised_.language = reply->language;
        report_within_piece(piece.size(), 1.0);
        return {};
      }
      // The count starts afresh for each piece: with the three default delays a piece is uploaded
      // at most four times.
      if (!reply.error().worth_retrying || retries >= limits_.retry_delays.size())
        return fail(cannot_transcribe(job_.name, reply.error().text));
      if (cancelled_while_waiting(cancel_, limits_.retry_delays[retries++])) return fail(kCancelled);
    }
  }

  // Halfway through a 140-second piece that begins at 580 seconds of a 720-second file, the share
  // is 650 / 720, about 0.90. The floor of 1 avoids dividing by zero when the length is unknown.
  void report_within_piece(std::size_t piece_length, double share) {
    report((static_cast<double>(offset_) + share * static_cast<double>(piece_length)) /
           static_cast<double>(std::max<std::size_t>(1, total_samples_)));
  }

  void report(double done) {
    if (!progress_ || total_samples_ == 0) return;
    // The announced length is only near the decoded one: 100 % means done.
    progress_(done >= 1.0 ? 1.0 : std::min(done, 0.99));
  }

  Transcript transcript() {
    Transcript out;
    out.engine = job_.engine == "cloud" ? "cloud" : "local";
    out.model = job_.engine == "cloud" ? transcribe::kCloudModel : job_.model;
    out.language = recognised_.language;
    out.duration_ms = ms_of(offset_);
    if (job_.dictionary.empty()) {
      out.text = std::move(recognised_.text);
      out.segments = std::move(recognised_.segments);
      return out;
    }
    // Applied to the joined text and to each segment separately, so an entry whose words fall in
    // two segments can match in the text alone. Segments the dictionary leaves unchanged keep
    // their times as they are.
    out.text = dictionary::apply(recognised_.text, job_.dictionary);
    for (const auto& segment : recognised_.segments) {
      const std::string rewritten = dictionary::apply(segment.text, job_.dictionary);
      out.segments.push_back(rewritten == segment.text ? segment : rewritten_segment(segment, rewritten));
    }
    return out;
  }

  const AppHandle& app_;
  const FileJob& job_;
  const std::atomic<bool>& cancel_;
  const ProgressReport& progress_;
  const UploadLimits& limits_;
  std::vector<std::string> glossary_;
  std::size_t total_samples_ = 0;
  std::size_t offset_ = 0;  // where the next piece begins
  Recognised recognised_;
  // Declared last and so destroyed first: the destructor of a std::async future waits for its
  // task, so a run that fails early still waits for the load, and the task cannot outlive the job
  // it reads.
  std::future<void> model_loaded_;
};

}  // namespace

std::string cannot_transcribe(std::string_view name, std::string_view reason) {
  return fmt::format("cannot transcribe {}: {}", name, reason);
}

Result<UploadLimits> upload_limits() {
  // The scale of the download limits is the scale of these.
  const auto downloads = TRY(models::download_limits());
  const models::DownloadLimits unscaled;
  UploadLimits limits;
  // Multiplies before dividing, in whole numbers: with the download stall at a tenth of its
  // default, 120,000 ms become 12,000, where a ratio taken first would be 0.
  limits.stall = milliseconds(limits.stall.count() * downloads.stall.count() / unscaled.stall.count());
  limits.retry_delays = downloads.retry_delays;
  return limits;
}

Result<Transcript> transcribe_file(const AppHandle& app, const FileJob& job, const std::atomic<bool>& cancel,
                                   const ProgressReport& progress) {
  // Limits that cannot be worked out fail the call before the file is opened.
  return transcribe_file(app, job, cancel, progress, TRY(upload_limits()));
}

Result<Transcript> transcribe_file(const AppHandle& app, const FileJob& job, const std::atomic<bool>& cancel,
                                   const ProgressReport& progress, const UploadLimits& limits) {
  return FileRun(app, job, cancel, progress, limits).run();
}

}  // namespace murmurly::transcripts
