#pragma once
// What the stored settings change outside the database: the session starting
// the program at login (`launchAtLogin`) and the sound cues (`playSounds`).
#include <future>

#include "common/task_pool.h"
#include "runtime/app_handle.h"
#include "store/settings.h"

namespace murmurly {

inline constexpr const char* kLoginStartOnFailed = "Could not turn on launch at login: ";
inline constexpr const char* kLoginStartOffFailed = "Could not turn off launch at login: ";

// The command update_settings. When it changes `launchAtLogin`, the login
// start is put in step with the new value first, and when it cannot be,
// nothing is stored and the reason is returned. Other saves leave the login
// start alone.
Result<Settings> save_settings(AppHandle& app, const Settings& settings);

// Puts the login start in step with `launch_at_login`; the failure's text
// says which way it failed.
Status keep_login_start(AppHandle& app, bool launch_at_login);

// Once the database is open: the login start put in step with the stored
// settings (an entry of a program since moved is rewritten), the sounds made
// ready when they are on. Failures are logged; the future is ready when done.
std::shared_future<void> apply_stored_settings(AppHandle& app, TaskPool& workers,
                                               std::shared_future<void> database_ready);

}  // namespace murmurly
