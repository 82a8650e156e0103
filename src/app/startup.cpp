/*
 * Opens the database on a worker thread; the shared future tells waiters only that the attempt has
 * ended, not how.
 */
#include "app/startup.h"

#include <cstdio>

#include <fmt/format.h>

namespace murmurly {

std::shared_future<void> start_database(AppHandle& app, TaskPool& workers) {
  auto done = std::make_shared<std::promise<void>>();
  std::shared_future<void> ready = done->get_future().share();
  workers.spawn([&app, done] {
    Status status = app.config_dir ? app.db.init(*app.config_dir) : fail(app.config_dir.error());
    if (!status) {
      fmt::print(stderr, "[murmurly] db init failed: {}\n", status.error());
      std::fflush(stderr);
    }
    // Checked even when init failed, and before the promise is set, so whoever waits on the future
    // finds the notice already emitted.
    if (auto kept = app.db.kept_damaged_file()) {
      fmt::print(stderr, "[murmurly] {}\n", damaged_database_text(*kept));
      std::fflush(stderr);
      app.events.emit(kDatabaseNoticeEvent, database_notice_json(*kept));
    }
    done->set_value();
  });
  return ready;
}

}  // namespace murmurly
