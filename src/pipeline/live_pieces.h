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
#include <deque>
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

// What a recognition is told, and tells, while it runs.
struct PieceSignals {
  // Set when its text is no longer wanted (a cancel; a piece recognised again
  // with the tail; a pause that did not end a piece after all): the engine
  // gives up at its next chance (the local engine: before or after an
  // encoder pass, or at a step of its decoder).
  std::atomic<bool> stop = false;
  // Set by the engine once the audio is encoded and only decoding is left.
  std::atomic<bool> decoding = false;
};

// Recognises one piece with the engine chosen when the capture started:
// (16 kHz samples, prompt, the signals of this recognition).
using RecognizePiece = std::function<Result<PieceText>(std::span<const float>, const std::string&, PieceSignals&)>;

struct PieceEngine {
  std::string name;   // "local" or "cloud", for the history
  std::string model;  // the model the history names
  RecognizePiece recognize;
  std::vector<std::string> glossary;  // words to expect, most important first
  bool show_text = true;              // send "live-text" as pieces finish
  // Its recognitions stop when told (the local engine), so work may begin
  // before it is sure to be wanted: a piece is begun as soon as the pause
  // after it has outlasted the margin kept after the speech, rather than
  // when the pause is long enough to cut; and at the release, a piece still
  // being encoded is given up and recognised again with the tail, in one
  // call. An engine that cannot be called back (the cloud service) gets
  // each piece once, when it is cut.
  bool can_stop = false;
  // Each call costs a whole pass of the encoder however short its audio
  // (the local engine): pieces that wait for the engine are recognised
  // together, up to a piece's longest length.
  bool join_waiting = false;
};

class LiveDictation : public std::enable_shared_from_this<LiveDictation> {
 public:
  // Begins following `session` on a thread of its own, or none when the
  // speech detector's file is missing. The pieces are recognised on the
  // application's blocking pool, one at a time.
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

  struct Private;  // for make_shared; not part of the interface
  LiveDictation(Private, AppHandle& app, PieceEngine engine, audio::CutRules rules);

 private:
  // Pieces recognised in one call: the samples of the recording they cover,
  // and the speech among them that the engine hears.
  struct Call {
    std::size_t from = 0, to = 0;
    audio::SampleRange speech;
    std::vector<float> samples;
    std::size_t pieces = 1;  // 0: begun before its pause was long enough to cut
    PieceSignals signals;
    bool withdrawn = false;                 // its text is not wanted
    std::optional<Result<PieceText>> held;  // begun early, and done before its cut
    bool ran = false;                       // its recognition has ended
  };
  using CallPtr = std::shared_ptr<Call>;
  // The text so far, to show; later versions replace earlier ones.
  struct Words {
    std::string text;
    std::uint64_t version = 0;
  };

  void follow_loop(std::weak_ptr<audio::CaptureSession> session, std::filesystem::path detector_file,
                   std::uint32_t sample_rate);
  Status take(std::span<const float> samples);
  CallPtr make_call(std::size_t from, std::size_t to, std::size_t pieces) const;
  void piece_cut(std::size_t from, std::size_t to);
  void begin_early();
  void run_waiting();
  void settle(const CallPtr& call, std::optional<Result<PieceText>> result);
  // With mutex_ held.
  void queue_locked(std::size_t from, std::size_t to);
  std::optional<Words> regroup_at_release_locked(std::size_t end);
  void start_runner_locked();
  void withdraw_locked(const CallPtr& call);
  std::optional<Words> apply_locked(std::size_t pieces, std::optional<Result<PieceText>> result);
  void show(const std::optional<Words>& words);

  AppHandle& app_;
  const PieceEngine engine_;
  // Used by the follower while it runs, then by finish().
  std::optional<speech::SpeechDetector> detector_;
  audio::PauseCutter cutter_;
  const std::size_t longest_piece_;  // samples
  std::vector<float> followed_;  // the 16 kHz recording read so far
  std::size_t piece_start_ = 0;  // where the piece being recorded begins
  std::atomic<bool> abandon_ = false;

  // The follower's life.
  std::thread follower_;
  std::mutex join_mutex_;  // one joiner at a time
  std::mutex follow_mutex_;
  std::condition_variable follow_changed_;
  bool follow_stop_ = false;

  // The calls and their results, in order.
  mutable std::mutex mutex_;
  std::condition_variable piece_done_;
  std::deque<CallPtr> waiting_;
  CallPtr running_;                // in the engine
  CallPtr early_;                  // begun before its cut, which has not come yet
  bool runner_active_ = false;     // a task of the pool takes the waiting calls in turn
  bool holding_ = false;           // the release regroups what is left: nothing new starts
  std::size_t cut_ = 0;
  std::size_t done_ = 0;
  std::string text_;
  std::optional<std::string> language_;
  std::optional<std::string> error_;
  std::uint64_t text_version_ = 0;

  // The words shown, newest last, whichever thread finishes a piece.
  std::mutex show_mutex_;
  std::uint64_t shown_version_ = 0;
};

}  // namespace live
}  // namespace murmurly
