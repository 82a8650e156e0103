#include "pipeline/dictation.h"

#include <cstdio>
#include <future>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "pipeline/cues.h"
#include "pipeline/live_pieces.h"
#include "pipeline/overlay.h"
#include "pipeline/transcribe.h"
#include "pipeline/transcribe_state.h"

namespace murmurly::dictation {
namespace {

void in_turn(AppHandle& app, std::function<void()> action) {
  app.transcribe.key_actions.push(app.blocking, std::move(action));
}

// Nobody waits for a start by key: its failure goes where a failed
// dictation's does, to the overlay and the pages.
void start(AppHandle& app) {
  // Already recording (started by a command, or a key pressed twice): the
  // user has what the key asks for.
  if (app.transcribe.active_capture.occupied()) return;
  auto started = transcribe::start_capture(app);
  if (started) return;
  live::announce(app, "");
  overlay::set_state(app, "error");
  cues::dictation_failed(app);
  app.transcribe.status->failed(app.events);
  app.events.emit(transcribe::kCaptureEvent, to_json(transcribe::CaptureEvent{"error", std::nullopt, started.error()}));
  fmt::print(stderr, "[murmurly] dictation not started: {}\n", started.error());
  std::fflush(stderr);
}

void stop(AppHandle& app) {
  // Nothing running: the start before it failed and has said so.
  auto recording = transcribe::end_capture(app);
  if (!recording) return;
  // Recognition leaves the queue free for the next dictation's keys.
  app.blocking.spawn([&app, recording = std::move(*recording)]() mutable {
    (void)transcribe::run_transcription(app, std::move(recording));
  });
}

void start_or_stop(AppHandle& app) {
  if (app.transcribe.active_capture.occupied()) {
    stop(app);
  } else {
    start(app);
  }
}

}  // namespace

void press(AppHandle& app, std::string_view mode) {
  if (mode == "ptt") {
    in_turn(app, [&app] { start(app); });
  } else if (mode == "toggle") {
    in_turn(app, [&app] { start_or_stop(app); });
  }
}

void release(AppHandle& app, std::string_view mode) {
  if (mode == "ptt") in_turn(app, [&app] { stop(app); });
}

void toggle(AppHandle& app) {
  in_turn(app, [&app] { start_or_stop(app); });
}

void cancel(AppHandle& app) {
  std::promise<void> done;
  in_turn(app, [&app, &done] {
    transcribe::cancel_capture(app);
    done.set_value();
  });
  done.get_future().wait();
}

std::string state(AppHandle& app) { return app.transcribe.status->state(); }

}  // namespace murmurly::dictation
