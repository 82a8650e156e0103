#pragma once
// Recognition while the user speaks. A dictation's capture is followed as it
// records: its samples go through the speech detector (off the audio
// thread), the pause cutter says where a piece ends, and each finished piece
// is recognised at once, one after another in their order, each told the end
// of the text recognised so far. At the release only the tail, from the last
// cut to the end, is left to recognise, so the wait after a long dictation is
// that of a short one. A dictation without a cut (shorter than the cutter's
// least speech, or with no pause) is recognised whole at the release, as
// before; so is every dictation where the detector's file is missing.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "audio/pause_cutter.h"
#include "common/result.h"
#include "common/serial_queue.h"
#include "engines/speech_detector.h"
#include "runtime/app_handle.h"

namespace murmurly {

namespace audio {
class CaptureSession;
}

namespace live {

// The text recognised so far while a dictation runs: {"text": ...}, the
// pieces joined as at the release. Sent after each piece's text (when the
// `showLiveText` setting is on), and with the empty text whenever a
// dictation starts, is cancelled, fails or ends.
inline constexpr const char* kLiveTextEvent = "live-text";
void announce(AppHandle& app, const std::string& text);

// What an engine made of a piece (or of all of them, joined).
struct PieceText {
  std::string text;
  std::optional<std::string> language;
};

// Recognises one piece with the engine chosen when the capture started:
// (16 kHz samples, prompt, a flag set when the dictation is thrown away).
using RecognizePiece =
    std::function<Result<PieceText>(std::span<const float>, const std::string&, const std::atomic<bool>&)>;

struct PieceEngine {
  std::string name;   // "local" or "cloud", for the history
  std::string model;  // the model the history names
  RecognizePiece recognize;
  std::vector<std::string> glossary;  // words to expect, most important first
  bool show_text = true;              // send "live-text" as pieces finish
};

class LiveDictation : public std::enable_shared_from_this<LiveDictation> {
 public:
  // Begins following `session` on a thread of its own, or none when the
  // speech detector's file is missing. The pieces are recognised on the
  // application's blocking pool.
  static std::shared_ptr<LiveDictation> follow(AppHandle& app, const std::shared_ptr<audio::CaptureSession>& session,
                                               PieceEngine engine, audio::CutRules rules = {});
  ~LiveDictation();
  LiveDictation(const LiveDictation&) = delete;
  LiveDictation& operator=(const LiveDictation&) = delete;

  // Stops reading the capture and returns once nothing reads it any more:
  // before the session is finished.
  void stop_following();

  // At the release, with the whole finished recording (of which the samples
  // followed so far are the beginning): the rest is read, the tail queued
  // after the pieces, and every piece waited for. The joined text, or the
  // first piece's failure; none when nothing was cut, for the recording to
  // be recognised whole.
  std::optional<Result<PieceText>> finish(std::span<const float> recording);

  // Throws everything away: queued pieces are not recognised, a running
  // local recognition is abandoned, a running upload's result is ignored.
  void cancel();

  const PieceEngine& engine() const { return engine_; }

  // Pieces cut so far, and those whose recognition has ended.
  std::size_t pieces_cut() const;
  std::size_t pieces_done() const;

  struct Private;  // for make_shared; not part of the interface
  LiveDictation(Private, AppHandle& app, PieceEngine engine, audio::CutRules rules);

 private:
  void follow_loop(std::weak_ptr<audio::CaptureSession> session, std::filesystem::path detector_file,
                   std::uint32_t sample_rate);
  Status take(std::span<const float> samples);
  void queue_piece(std::size_t from, std::size_t to);
  void recognise(std::vector<float> samples);

  AppHandle& app_;
  const PieceEngine engine_;
  // Used by the follower while it runs, then by finish().
  std::optional<speech::SpeechDetector> detector_;
  audio::PauseCutter cutter_;
  std::vector<float> followed_;  // the 16 kHz recording read so far
  std::size_t piece_start_ = 0;  // where the piece being recorded begins
  SerialQueue queue_;
  std::atomic<bool> abandon_ = false;

  // The follower's life.
  std::thread follower_;
  std::mutex join_mutex_;  // one joiner at a time
  std::mutex follow_mutex_;
  std::condition_variable follow_changed_;
  bool follow_stop_ = false;

  // The pieces' results, in order.
  mutable std::mutex mutex_;
  std::condition_variable piece_done_;
  std::size_t cut_ = 0;
  std::size_t done_ = 0;
  std::string text_;
  std::optional<std::string> language_;
  std::optional<std::string> error_;
};

}  // namespace live
}  // namespace murmurly
