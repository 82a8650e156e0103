#include "pipeline/cues.h"

#include "audio/capture_session.h"
#include "platform/sounds.h"
#include "store/db.h"
#include "store/settings.h"

namespace murmurly::cues {

namespace {

// The player, when sounds are on and the platform has one. The setting is
// read at each cue, as every other setting is read when it is needed.
platform::CuePlayer* player_if_on(AppHandle& app) {
  if (!app.platform.cues) return nullptr;
  auto pool = app.db.pool();
  if (!pool) return nullptr;
  auto settings = settings::load(**pool);
  if (!settings || !settings->play_sounds) return nullptr;
  return app.platform.cues;
}

}  // namespace

void capture_opened(AppHandle& app, audio::CaptureSession& session) {
  auto* player = player_if_on(app);
  if (!player) return;
  session.silence_next(kStartCueSilence);
  player->play(platform::Cue::start);
}

void capture_ended(AppHandle& app) {
  if (auto* player = player_if_on(app)) player->play(platform::Cue::stop);
}

void dictation_failed(AppHandle& app) {
  if (auto* player = player_if_on(app)) player->play(platform::Cue::error);
}

void prepare(AppHandle& app) {
  if (auto* player = player_if_on(app)) player->prepare();
}

}  // namespace murmurly::cues
