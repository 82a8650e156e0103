#include "app/front_end.h"

#include <chrono>
#include <cstdio>

#include <fmt/format.h>

#include "app/command_table.h"
#include "app/settings_effects.h"
#include "hotkey/binding.h"
#include "hotkey/desktop_shortcut.h"
#include "platform/hotkey.h"
#include "platform/injector.h"
#include "platform/paths.h"
#include "transcripts/file_commands.h"

namespace murmurly {

namespace {
constexpr std::chrono::seconds kTypingGrace{3};

// The pointers for the application handle; windows come from the GUI shell.
PlatformServices pointers_to(const platform::OwnedServices& services) {
  return {nullptr,
          services.audio.get(),
          services.keys.get(),
          services.injector.get(),
          services.hotkeys.get(),
          services.cues.get(),
          services.login_start.get(),
          services.desktop_shortcuts.get()};
}
}  // namespace

FrontEnd::FrontEnd(Options options)
    : services_(platform::create_services()),
      app_{core_.db, core_.transcribe, core_.events, core_.blocking, platform::config_dir(), pointers_to(services_)},
      handler_(app_, core_.workers, command_table()) {
  database_started_ = start_database(app_, core_.workers);
  if (options.install_shortcut) {
    shortcut_installed_ = hotkey::install(app_, core_.workers, database_started_);
    // As the login start is: the desktop's shortcut added by a program since
    // moved runs this one.
    core_.workers.spawn([this] {
      if (auto kept = hotkey::keep_desktop_shortcut(app_); !kept) {
        fmt::print(stderr, "[murmurly] the desktop's shortcut still runs a program that moved: {}\n", kept.error());
        std::fflush(stderr);
      }
    });
  }
  if (options.keep_model_loaded) model_keeper_.emplace(app_, database_started_);
  if (options.apply_stored_settings)
    settings_applied_ = apply_stored_settings(app_, core_.workers, database_started_);
}

FrontEnd::~FrontEnd() {
  // A text still being typed gets a little time to arrive whole; a dictation
  // still being recognised is not typed once that time is up.
  if (services_.injector) services_.injector->stop_by(std::chrono::steady_clock::now() + kTypingGrace);
  database_started_.wait();
  if (shortcut_installed_.valid()) shortcut_installed_.wait();
  if (settings_applied_.valid()) settings_applied_.wait();
  // The shortcut's handler uses the event bus, which goes before the services.
  if (services_.hotkeys) services_.hotkeys->shut_down();
  // A file being transcribed would hold the command pool for as long as it runs.
  transcripts::cancel_file_transcription(app_);
  // Running commands and recognitions use the application handle, which goes
  // before the pools. A command's task may hand work to the blocking pool.
  core_.workers.finish();
  core_.blocking.finish();
}

}  // namespace murmurly
