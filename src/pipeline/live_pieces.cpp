#include "pipeline/live_pieces.h"

#include <chrono>
#include <cstdio>
#include <exception>

#include <fmt/format.h>

#include "audio/capture_session.h"
#include "audio/resample.h"
#include "engines/piece_text.h"

namespace murmurly::live {

namespace {

// How often the follower reads what the capture has recorded: a pause is
// noticed this much later at most. A detector window is 32 ms.
constexpr auto kFollowEvery = std::chrono::milliseconds(20);

constexpr const char* kCancelled = "the dictation was cancelled";

// A stretch of the recording and the pieces it holds.
struct Span {
  std::size_t from = 0, to = 0, pieces = 0;
};

}  // namespace

struct LiveDictation::Private {};

void announce(AppHandle& app, const std::string& text) {
  Json payload = Json::object();
  payload["text"] = text;
  app.events.emit(kLiveTextEvent, payload);
}

LiveDictation::LiveDictation(Private, AppHandle& app, PieceEngine engine, audio::CutRules rules)
    : app_(app),
      engine_(std::move(engine)),
      cutter_(rules),
      longest_piece_(static_cast<std::size_t>(rules.longest_piece.count()) * rules.sample_rate / 1000) {}

LiveDictation::~LiveDictation() {
  stop_following();
  if (follower_.joinable()) follower_.detach();  // only when the follower itself drops it
}

std::shared_ptr<LiveDictation> LiveDictation::follow(AppHandle& app,
                                                     const std::shared_ptr<audio::CaptureSession>& session,
                                                     PieceEngine engine, audio::CutRules rules) {
  auto file = speech::detector_file();
  if (!file || !session) return nullptr;
  auto live = std::make_shared<LiveDictation>(Private{}, app, std::move(engine), rules);
  // A thread of its own, which the dictation ends and joins: whoever drops
  // the dictation last (a stop, a cancel, another start, the process ending)
  // ends its follower with it. It keeps the capture weakly: a capture dropped
  // without a stop ends the following too.
  live->follower_ = std::thread([raw = live.get(), weak = std::weak_ptr<audio::CaptureSession>(session),
                                 file = std::move(*file), rate = session->sample_rate()] {
    raw->follow_loop(weak, file, rate);
  });
  return live;
}

void LiveDictation::follow_loop(std::weak_ptr<audio::CaptureSession> weak_session, std::filesystem::path file,
                                std::uint32_t sample_rate) {
  auto opened = speech::SpeechDetector::open(file);
  if (opened) {
    detector_.emplace(std::move(*opened));
  } else {
    fmt::print(stderr, "[murmurly] {}; this dictation is recognised whole\n", opened.error());
    std::fflush(stderr);
  }
  audio::StreamingResampler resampler(sample_rate);
  std::size_t read = 0;
  std::unique_lock lock(follow_mutex_);
  while (detector_ && !follow_stop_) {
    lock.unlock();
    std::vector<float> recorded;
    bool dropped = false;
    if (auto session = weak_session.lock()) {
      recorded = session->recorded_since(read);
    } else {
      dropped = true;
    }
    read += recorded.size();
    Status taken = take(resampler.push(recorded));
    lock.lock();
    if (!taken || dropped) break;
    follow_changed_.wait_for(lock, kFollowEvery, [this] { return follow_stop_; });
  }
}

Status LiveDictation::take(std::span<const float> samples) {
  if (samples.empty()) return {};
  followed_.insert(followed_.end(), samples.begin(), samples.end());
  auto probabilities = TRY(detector_->feed(samples));
  for (float p : probabilities) {
    if (auto cut = cutter_.push(p)) {
      piece_cut(piece_start_, *cut);
      piece_start_ = *cut;
    }
  }
  begin_early();
  return {};
}

LiveDictation::CallPtr LiveDictation::make_call(std::size_t from, std::size_t to, std::size_t pieces) const {
  auto call = std::make_shared<Call>();
  call->from = from;
  call->to = to;
  call->pieces = pieces;
  call->speech = cutter_.speech_within(from, to);
  call->samples.assign(followed_.begin() + static_cast<std::ptrdiff_t>(call->speech.begin),
                       followed_.begin() + static_cast<std::ptrdiff_t>(call->speech.end));
  return call;
}

void LiveDictation::piece_cut(std::size_t from, std::size_t to) {
  const auto speech = cutter_.speech_within(from, to);
  std::optional<Words> shown;
  {
    std::lock_guard lock(mutex_);
    ++cut_;
    auto early = std::exchange(early_, nullptr);
    if (!early || early->from != from || early->speech != speech) {
      if (early) withdraw_locked(early);
      queue_locked(from, to);
      return;
    }
    // The pause ended the piece begun in it: the same speech, recognised or
    // being recognised.
    early->to = to;
    early->pieces = 1;
    if (early->ran) shown = apply_locked(1, std::move(early->held));
  }
  piece_done_.notify_all();
  show(shown);
}

void LiveDictation::queue_locked(std::size_t from, std::size_t to) {
  auto* last = waiting_.empty() ? nullptr : &waiting_.back();
  if (engine_.join_waiting && last && (*last)->pieces > 0 && !(*last)->withdrawn && to - (*last)->from <= longest_piece_) {
    // The engine has not begun the piece before: one call for both.
    *last = make_call((*last)->from, to, (*last)->pieces + 1);
  } else {
    waiting_.push_back(make_call(from, to, 1));
  }
  start_runner_locked();
}

void LiveDictation::begin_early() {
  if (!engine_.can_stop) return;
  const auto speech = cutter_.piece_if_pause_lasts();
  std::lock_guard lock(mutex_);
  if (early_ && (!speech || early_->from != piece_start_ || early_->speech != *speech)) {
    // The speaker went on: that pause does not end the piece.
    withdraw_locked(early_);
    early_.reset();
  }
  // Only on an idle engine, so that the text before it, which its prompt
  // carries, is complete.
  if (!speech || early_ || holding_ || runner_active_ || !waiting_.empty() || error_ || abandon_) return;
  early_ = make_call(piece_start_, cutter_.samples_seen(), 0);
  waiting_.push_back(early_);
  start_runner_locked();
}

void LiveDictation::start_runner_locked() {
  if (runner_active_ || holding_ || waiting_.empty()) return;
  auto self = weak_from_this().lock();
  if (!self) return;  // the dictation is being dropped
  runner_active_ = true;
  app_.blocking.spawn([self = std::move(self)] { self->run_waiting(); });
}

void LiveDictation::run_waiting() {
  for (;;) {
    CallPtr call;
    std::string prompt;
    bool skip = false;
    {
      std::lock_guard lock(mutex_);
      if (waiting_.empty() || holding_) {
        runner_active_ = false;
        return;
      }
      call = std::move(waiting_.front());
      waiting_.pop_front();
      running_ = call;
      skip = call->withdrawn || call->samples.empty() || abandon_ || error_.has_value();
      if (!skip) prompt = pieces::prompt_for(engine_.glossary, text_);
    }
    std::optional<Result<PieceText>> result;
    if (!skip) {
      try {
        result = engine_.recognize(call->samples, prompt, call->signals);
      } catch (const std::exception& e) {
        result = fail(std::string("transcription task failed: ") + e.what());
      }
    }
    settle(call, std::move(result));
  }
}

void LiveDictation::settle(const CallPtr& call, std::optional<Result<PieceText>> result) {
  std::optional<Words> shown;
  {
    std::lock_guard lock(mutex_);
    if (running_ == call) running_.reset();
    call->ran = true;
    // Withdrawn: its pieces are recognised by another call, or by none.
    if (call->withdrawn) return;
    if (call->pieces == 0) {
      call->held = std::move(result);  // for the cut that says whether it was a piece
      return;
    }
    shown = apply_locked(call->pieces, std::move(result));
  }
  piece_done_.notify_all();
  show(shown);
}

void LiveDictation::withdraw_locked(const CallPtr& call) {
  call->withdrawn = true;
  call->signals.stop = true;
}

std::optional<LiveDictation::Words> LiveDictation::apply_locked(std::size_t count,
                                                                std::optional<Result<PieceText>> result) {
  done_ += count;
  if (!result || abandon_) return std::nullopt;
  if (!*result) {
    if (!error_) error_ = (*result).error();
    return std::nullopt;
  }
  if (error_) return std::nullopt;
  const std::size_t before = text_.size();
  pieces::append_piece(text_, (*result)->text);
  if (!language_) language_ = (*result)->language;
  if (!engine_.show_text || text_.size() == before) return std::nullopt;
  return Words{text_, ++text_version_};
}

void LiveDictation::show(const std::optional<Words>& words) {
  if (!words || abandon_) return;
  std::lock_guard lock(show_mutex_);
  if (words->version <= shown_version_) return;
  shown_version_ = words->version;
  announce(app_, words->text);
}

void LiveDictation::stop_following() {
  {
    std::lock_guard lock(follow_mutex_);
    follow_stop_ = true;
  }
  follow_changed_.notify_all();
  std::lock_guard joining(join_mutex_);
  // The follower itself drops the dictation when its capture was dropped
  // and it held the last reference through a queued piece: it cannot join itself.
  if (follower_.joinable() && follower_.get_id() != std::this_thread::get_id()) follower_.join();
}

std::optional<LiveDictation::Words> LiveDictation::regroup_at_release_locked(std::size_t end) {
  std::optional<Words> shown;
  ++cut_;  // the tail
  bool tail_begun = false;
  if (auto early = std::exchange(early_, nullptr)) {
    if (early->from == piece_start_ && early->speech == cutter_.speech_within(piece_start_, end)) {
      // Released in the pause: the tail is the piece begun in it.
      early->to = end;
      early->pieces = 1;
      if (early->ran) shown = apply_locked(1, std::move(early->held));
      tail_begun = true;
    } else {
      withdraw_locked(early);
    }
  }
  if (!engine_.join_waiting) {
    if (!tail_begun) waiting_.push_back(make_call(piece_start_, end, 1));
    return shown;
  }

  // What is left to recognise, in order: the piece in the engine while its
  // audio is still being encoded, those waiting, and the tail; as few calls
  // as a piece's longest length allows. Each call is a whole encoder pass and
  // a decoding of its own, so joined they cost one pass and one decoding
  // after the release, as the recording recognised whole would. The piece
  // given up still finishes its encoder pass (it cannot be interrupted) but
  // not its decoding; one already decoding is nearly done and is left to end.
  std::vector<Span> left;
  const bool may_give_up = engine_.can_stop && running_ && !running_->withdrawn && running_->pieces > 0 &&
                           !running_->signals.decoding;
  if (may_give_up) left.push_back({running_->from, running_->to, running_->pieces});
  for (const auto& call : waiting_)
    if (!call->withdrawn) left.push_back({call->from, call->to, call->pieces});
  if (!tail_begun) left.push_back({piece_start_, end, 1});
  std::vector<Span> groups;
  for (const auto& span : left) {
    if (!groups.empty() && span.to - groups.back().from <= longest_piece_) {
      groups.back().to = span.to;
      groups.back().pieces += span.pieces;
    } else {
      groups.push_back(span);
    }
  }
  if (may_give_up) {
    if (groups.front().to == running_->to) {
      groups.erase(groups.begin());  // it joins nothing: let it finish
    } else {
      withdraw_locked(running_);
    }
  }
  waiting_.clear();
  for (const auto& group : groups) waiting_.push_back(make_call(group.from, group.to, group.pieces));
  return shown;
}

std::optional<Result<PieceText>> LiveDictation::finish(std::span<const float> recording) {
  stop_following();
  {
    std::lock_guard lock(mutex_);
    holding_ = true;  // what is left is regrouped below, before any of it starts
  }
  if (detector_ && recording.size() > followed_.size()) {
    Status rest = take(recording.subspan(followed_.size()));
    if (!rest) {
      fmt::print(stderr, "[murmurly] {}; the rest of the dictation is recognised in one piece\n", rest.error());
      std::fflush(stderr);
    }
  }
  // The finished recording may hold a little more than was followed.
  followed_.assign(recording.begin(), recording.end());
  std::optional<Words> shown;
  {
    std::lock_guard lock(mutex_);
    holding_ = false;
    if (cut_ == 0) {
      if (early_) withdraw_locked(early_);
      early_.reset();
      return std::nullopt;
    }
    shown = regroup_at_release_locked(recording.size());
    start_runner_locked();
  }
  show(shown);

  std::unique_lock lock(mutex_);
  piece_done_.wait(lock, [this] { return done_ == cut_ || abandon_; });
  if (abandon_) return Result<PieceText>(fail(kCancelled));
  if (error_) return Result<PieceText>(fail(*error_));
  return Result<PieceText>(PieceText{text_, language_});
}

void LiveDictation::cancel() {
  abandon_ = true;
  {
    std::lock_guard lock(mutex_);
    if (running_) running_->signals.stop = true;
    if (early_) withdraw_locked(early_);
    early_.reset();
    waiting_.clear();
  }
  piece_done_.notify_all();
  stop_following();
}

}  // namespace murmurly::live
