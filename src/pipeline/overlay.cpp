#include "pipeline/overlay.h"

#include <string>

#include "store/db.h"
#include "store/settings.h"

namespace murmurly::overlay {

namespace {

// The `overlayPosition` setting: "top", and anything else the bottom.
platform::ScreenEdge chosen_edge(AppHandle& app) {
  auto pool = app.db.pool();
  if (!pool) return platform::ScreenEdge::bottom;
  auto settings = settings::load(**pool);
  return settings && settings->overlay_position == "top" ? platform::ScreenEdge::top : platform::ScreenEdge::bottom;
}

void show_or_hide(AppHandle& app, bool visible) {
  auto* windows = app.platform.windows;
  if (!windows || !windows->exists(kWindowLabel)) return;
  // The overlay is shown without focus so that typed text keeps landing in the
  // application the user is dictating into.
  if (visible) {
    windows->place(kWindowLabel, chosen_edge(app));
    windows->show(kWindowLabel);
  } else {
    windows->hide(kWindowLabel);
  }
}

}  // namespace

void set_state(AppHandle& app, std::string_view state) {
  show_or_hide(app, state != "idle");
  Json payload = Json::object();
  payload["state"] = std::string(state);
  app.events.emit(kStateEvent, payload);
}

void hide_on_start(AppHandle& app) { show_or_hide(app, false); }

void set_visible(AppHandle& app, bool visible) { show_or_hide(app, visible); }

}  // namespace murmurly::overlay
