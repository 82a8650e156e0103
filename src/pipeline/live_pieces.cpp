#include "pipeline/live_pieces.h"

#include <chrono>
#include <cstdio>

#include <fmt/format.h>

#include "audio/capture_session.h"
#include "audio/resample.h"
#include "engines/piece_text.h"

namespace murmurly::live {

namespace {

// How often the follower reads what the capture has recorded: a pause is
// noticed this much later at most.
constexpr auto kFollowEvery = std::chrono::milliseconds(50);

}  // namespace

struct LiveDictation::Private {};

void announce(AppHandle& app, const std::string& text) {
  Json payload = Json::object();
  payload["text"] = text;
  app.events.emit(kLiveTextEvent, payload);
}

LiveDictation::LiveDictation(Private, AppHandle& app, PieceEngine engine, audio::CutRules rules)
    : app_(app), engine_(std::move(engine)), cutter_(rules) {}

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
      queue_piece(piece_start_, *cut);
      piece_start_ = *cut;
    }
  }
  return {};
}

void LiveDictation::queue_piece(std::size_t from, std::size_t to) {
  auto self = weak_from_this().lock();
  if (!self) return;  // the dictation is being dropped
  const auto speech = cutter_.speech_within(from, to);
  std::vector<float> piece(followed_.begin() + static_cast<std::ptrdiff_t>(speech.begin),
                           followed_.begin() + static_cast<std::ptrdiff_t>(speech.end));
  {
    std::lock_guard lock(mutex_);
    ++cut_;
  }
  queue_.push(app_.blocking, [self = std::move(self), piece = std::move(piece)]() mutable {
    self->recognise(std::move(piece));
  });
}

void LiveDictation::recognise(std::vector<float> samples) {
  std::string prompt;
  bool skip = samples.empty() || abandon_;
  {
    std::lock_guard lock(mutex_);
    skip = skip || error_.has_value();
    if (!skip) prompt = pieces::prompt_for(engine_.glossary, text_);
  }
  std::optional<Result<PieceText>> result;
  if (!skip) result = engine_.recognize(samples, prompt, abandon_);

  std::optional<std::string> shown;
  {
    std::lock_guard lock(mutex_);
    if (result && !abandon_) {
      if (!*result) {
        if (!error_) error_ = (*result).error();
      } else if (!error_) {
        const std::size_t before = text_.size();
        pieces::append_piece(text_, (*result)->text);
        if (!language_) language_ = (*result)->language;
        if (engine_.show_text && text_.size() != before) shown = text_;
      }
    }
    ++done_;
  }
  piece_done_.notify_all();
  if (shown && !abandon_) announce(app_, *shown);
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

std::optional<Result<PieceText>> LiveDictation::finish(std::span<const float> recording) {
  stop_following();
  if (detector_ && recording.size() > followed_.size()) {
    Status rest = take(recording.subspan(followed_.size()));
    if (!rest) {
      fmt::print(stderr, "[murmurly] {}; the rest of the dictation is recognised in one piece\n", rest.error());
      std::fflush(stderr);
    }
  }
  {
    std::lock_guard lock(mutex_);
    if (cut_ == 0) return std::nullopt;
  }
  // The tail: from the last cut to the end of the finished recording, which
  // may hold a little more than was followed.
  followed_.assign(recording.begin(), recording.end());
  queue_piece(piece_start_, recording.size());

  std::unique_lock lock(mutex_);
  piece_done_.wait(lock, [this] { return done_ == cut_; });
  if (error_) return Result<PieceText>(fail(*error_));
  return Result<PieceText>(PieceText{text_, language_});
}

void LiveDictation::cancel() {
  abandon_ = true;
  stop_following();
}

std::size_t LiveDictation::pieces_cut() const {
  std::lock_guard lock(mutex_);
  return cut_;
}

std::size_t LiveDictation::pieces_done() const {
  std::lock_guard lock(mutex_);
  return done_;
}

}  // namespace murmurly::live
