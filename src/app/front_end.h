#pragma once
// One running core: the shared records, the platform services, the command
// handler and the start-up tasks. The desktop application and the command-line
// tool each create one for the life of the process.
#include <future>
#include <memory>
#include <optional>

#include "runtime/app_handle.h"
#include "runtime/command_handler.h"
#include "app/startup.h"
#include "engines/model_keeper.h"
#include "platform/services.h"

namespace murmurly {

class FrontEnd {
 public:
  struct Options {
    // Register the saved global shortcut once the database is open.
    bool install_shortcut = false;
    // Keep the configured model loaded, so that no dictation waits for it
    // after the stop. The front end that dictates by shortcut (the desktop
    // program) does; murmurly-ctl loads it only when a capture starts.
    bool keep_model_loaded = install_shortcut;
    // Put the login start and the sound cues in step with the stored settings
    // once the database is open.
    bool apply_stored_settings = false;
  };

  explicit FrontEnd(Options options);
  ~FrontEnd();
  FrontEnd(const FrontEnd&) = delete;
  FrontEnd& operator=(const FrontEnd&) = delete;

  AppHandle& app() { return app_; }
  CommandHandler& handler() { return handler_; }
  EventBus& events() { return core_.events; }

  // The desktop shell's windows, once they exist.
  void set_windows(platform::WindowHost* windows) { app_.platform.windows = windows; }

  // Blocks until the database start-up task has ended (successfully or not).
  void wait_until_database_started() { database_started_.wait(); }

 private:
  platform::OwnedServices services_;
  CoreState core_;
  AppHandle app_;
  CommandHandler handler_;
  std::shared_future<void> database_started_;
  std::shared_future<void> shortcut_installed_;
  std::optional<engine_local::ModelKeeper> model_keeper_;  // before the records it uses go
  std::shared_future<void> settings_applied_;
};

}  // namespace murmurly
