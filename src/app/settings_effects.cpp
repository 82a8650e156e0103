#include "app/settings_effects.h"

#include <cstdio>

#include <fmt/format.h>

#include "pipeline/cues.h"
#include "platform/login_start.h"
#include "store/db.h"

namespace murmurly {

namespace {

constexpr const char* kNoLoginStart = "this system offers no way to start programs at login";

}  // namespace

Status keep_login_start(AppHandle& app, bool launch_at_login) {
  const char* failed = launch_at_login ? kLoginStartOnFailed : kLoginStartOffFailed;
  auto* login_start = app.platform.login_start;
  if (!login_start) {
    // Nothing could have started it either.
    if (!launch_at_login) return {};
    return fail(std::string(failed) + kNoLoginStart);
  }
  auto done = launch_at_login ? login_start->enable() : login_start->disable();
  if (!done) return fail(failed + done.error());
  return {};
}

Result<Settings> save_settings(AppHandle& app, const Settings& settings) {
  auto pool = TRY(app.db.pool());
  auto before = TRY(settings::load(*pool));
  // Only a change of the setting touches the entry: an autostart folder that
  // cannot be written must not stop the other settings from being saved. Each
  // start puts the entry in step with the record anyway.
  const bool login_start_changes = settings.launch_at_login != before.launch_at_login;
  if (login_start_changes) TRY(keep_login_start(app, settings.launch_at_login));
  if (auto saved = settings::save(*pool, settings); !saved) {
    // The session keeps doing what the stored record says.
    if (login_start_changes) (void)keep_login_start(app, before.launch_at_login);
    return fail(saved.error());
  }
  cues::prepare(app);
  return settings;
}

std::shared_future<void> apply_stored_settings(AppHandle& app, TaskPool& workers,
                                               std::shared_future<void> database_ready) {
  auto done = std::make_shared<std::promise<void>>();
  std::shared_future<void> finished = done->get_future().share();
  workers.spawn([&app, database_ready = std::move(database_ready), done] {
    database_ready.wait();
    auto stored = get_settings(app.db);
    if (stored) {
      if (auto kept = keep_login_start(app, stored->launch_at_login); !kept) {
        fmt::print(stderr, "[murmurly] {}\n", kept.error());
        std::fflush(stderr);
      }
      cues::prepare(app);
    }
    done->set_value();
  });
  return finished;
}

}  // namespace murmurly
