#include "platform/linux/pulse/pulse_cues.h"

#include <array>
#include <chrono>
#include <mutex>
#include <utility>
#include <vector>

#include <pulse/pulseaudio.h>

#include "platform/linux/pulse/cue_tones.h"
#include "platform/linux/pulse/pulse_loop_lock.h"

namespace murmurly::platform {

namespace {

using Clock = std::chrono::steady_clock;

// A cue that could not be played by then is not played at all: heard later it
// would mark the wrong moment, and a late start cue would reach the
// microphone after the part of the recording that is silenced for it.
constexpr auto kLateCue = std::chrono::milliseconds(50);

constexpr std::array kCues = {Cue::start, Cue::stop, Cue::error};

const char* sample_name(Cue cue) {
  switch (cue) {
    case Cue::start: return "dev.murmurly.app-start";
    case Cue::stop: return "dev.murmurly.app-stop";
    case Cue::error: return "dev.murmurly.app-error";
  }
  return "";
}

// Everything but the constructor, the destructor and ensure_loop() runs with
// the event loop's lock held: on the caller's thread under LoopLock, or on
// the event thread in a callback.
class PulseCuePlayer final : public CuePlayer {
 public:
  PulseCuePlayer() = default;
  ~PulseCuePlayer() override;
  PulseCuePlayer(const PulseCuePlayer&) = delete;
  PulseCuePlayer& operator=(const PulseCuePlayer&) = delete;

  void prepare() override;
  void play(Cue cue) override;

 private:
  struct Upload {
    PulseCuePlayer* player = nullptr;
    Cue cue = Cue::start;
    pa_stream* stream = nullptr;
    std::vector<float> samples;
  };
  struct Waiting {
    Cue cue;
    Clock::time_point asked;
  };

  bool ensure_loop();
  void connect();
  void drop_connection();
  void upload_all();
  void uploaded(Upload& upload);
  void play_now(Cue cue);
  static void context_changed(pa_context* context, void* self);
  static void upload_changed(pa_stream* stream, void* upload);

  std::mutex start_mutex_;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  std::vector<std::unique_ptr<Upload>> uploads_;
  bool ready_ = false;
  std::vector<Waiting> waiting_;
};

using LoopLock = PulseLoopLock;

PulseCuePlayer::~PulseCuePlayer() {
  if (!loop_) return;
  {
    LoopLock lock(loop_);
    drop_connection();
  }
  pa_threaded_mainloop_stop(loop_);
  pa_threaded_mainloop_free(loop_);
}

// The event thread starts with the first cue, not with the program: most
// runs of the command-line tool play none.
bool PulseCuePlayer::ensure_loop() {
  std::lock_guard lock(start_mutex_);
  if (loop_) return true;
  auto* loop = pa_threaded_mainloop_new();
  if (!loop) return false;
  if (pa_threaded_mainloop_start(loop) < 0) {
    pa_threaded_mainloop_free(loop);
    return false;
  }
  loop_ = loop;
  return true;
}

void PulseCuePlayer::prepare() {
  if (!ensure_loop()) return;
  LoopLock lock(loop_);
  connect();
}

void PulseCuePlayer::play(Cue cue) {
  if (!ensure_loop()) return;
  LoopLock lock(loop_);
  if (ready_) return play_now(cue);
  waiting_.push_back({cue, Clock::now()});
  connect();
}

// Connects unless connected or on the way; a connection the server has
// dropped (it restarted) is replaced.
void PulseCuePlayer::connect() {
  if (context_ && PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) return;
  drop_connection();
  pa_proplist* properties = pa_proplist_new();
  pa_proplist_sets(properties, PA_PROP_APPLICATION_ID, "dev.murmurly.app");
  pa_proplist_sets(properties, PA_PROP_APPLICATION_ICON_NAME, "dev.murmurly.app");
  context_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop_), "Murmurly", properties);
  pa_proplist_free(properties);
  if (!context_) return;
  pa_context_set_state_callback(context_, &PulseCuePlayer::context_changed, this);
  if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) drop_connection();
}

void PulseCuePlayer::drop_connection() {
  for (auto& upload : uploads_) {
    pa_stream_set_state_callback(upload->stream, nullptr, nullptr);
    pa_stream_disconnect(upload->stream);
    pa_stream_unref(upload->stream);
  }
  uploads_.clear();
  ready_ = false;
  waiting_.clear();
  if (!context_) return;
  pa_context_set_state_callback(context_, nullptr, nullptr);
  pa_context_disconnect(context_);
  pa_context_unref(context_);
  context_ = nullptr;
}

void PulseCuePlayer::context_changed(pa_context* context, void* self) {
  auto* player = static_cast<PulseCuePlayer*>(self);
  const auto state = pa_context_get_state(context);
  if (state == PA_CONTEXT_READY) return player->upload_all();
  // Gone: the next cue connects again.
  if (!PA_CONTEXT_IS_GOOD(state)) {
    player->ready_ = false;
    player->waiting_.clear();
  }
}

void PulseCuePlayer::upload_all() {
  for (Cue cue : kCues) {
    auto upload = std::make_unique<Upload>(Upload{this, cue, nullptr, cue_samples(cue)});
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, kCueRate, 1};
    upload->stream = pa_stream_new(context_, sample_name(cue), &spec, nullptr);
    if (!upload->stream) return;
    pa_stream_set_state_callback(upload->stream, &PulseCuePlayer::upload_changed, upload.get());
    if (pa_stream_connect_upload(upload->stream, upload->samples.size() * sizeof(float)) < 0) {
      pa_stream_unref(upload->stream);
      return;
    }
    uploads_.push_back(std::move(upload));
  }
}

void PulseCuePlayer::upload_changed(pa_stream* stream, void* user) {
  auto& upload = *static_cast<Upload*>(user);
  switch (pa_stream_get_state(stream)) {
    case PA_STREAM_READY:
      // The server copies the sound; then it joins the cache under its name.
      pa_stream_write(stream, upload.samples.data(), upload.samples.size() * sizeof(float), nullptr, 0,
                      PA_SEEK_RELATIVE);
      pa_stream_finish_upload(stream);
      break;
    // A sound the server refused is not heard; the others still are.
    case PA_STREAM_TERMINATED:
    case PA_STREAM_FAILED: return upload.player->uploaded(upload);
    default: break;
  }
}

void PulseCuePlayer::uploaded(Upload& upload) {
  pa_stream_set_state_callback(upload.stream, nullptr, nullptr);
  pa_stream_unref(upload.stream);
  std::erase_if(uploads_, [&](const auto& each) { return each.get() == &upload; });  // `upload` is gone
  if (!uploads_.empty()) return;
  ready_ = true;
  const auto now = Clock::now();
  for (const auto& cue : std::exchange(waiting_, {}))
    if (now - cue.asked <= kLateCue) play_now(cue.cue);
}

void PulseCuePlayer::play_now(Cue cue) {
  // The default output, or the one PULSE_SINK names; no answer is awaited.
  if (auto* operation = pa_context_play_sample(context_, sample_name(cue), nullptr, PA_VOLUME_NORM, nullptr, nullptr))
    pa_operation_unref(operation);
}

}  // namespace

std::shared_ptr<CuePlayer> create_pulse_cue_player() { return std::make_shared<PulseCuePlayer>(); }

}  // namespace murmurly::platform
