// The core module's entry points: the desktop program's core (one FrontEnd
// behind the DesktopCore interface) and murmurly-ctl's commands.
#include <cstdio>
#include <exception>

#include "app/ctl_commands.h"
#include "app/desktop_core.h"
#include "app/front_end.h"
#include "pipeline/dictation_status.h"
#include "pipeline/overlay.h"

namespace murmurly {
namespace {

class DesktopFrontEnd final : public DesktopCore {
 public:
  // The pages' first calls read the database, and they are held until the
  // core is there: they meet it opened (or failed), not still opening.
  DesktopFrontEnd() : core_(FrontEnd::Options{.install_shortcut = true, .apply_stored_settings = true}) {
    core_.wait_until_database_started();
  }
  ~DesktopFrontEnd() override { attach(nullptr); }

  bool dispatch(std::string_view command, Json args, platform::ShellConfig::Reply reply) override {
    return core_.handler().dispatch(command, std::move(args), std::move(reply));
  }

  std::string unknown_command_text(std::string_view command) const override {
    return CommandHandler::unknown_command_text(command);
  }

  void attach(platform::Shell* shell) override {
    forward_ = {};
    core_.set_windows(shell);
    if (!shell) return;
    forward_ = core_.events().subscribe([shell](const std::string& name, const Json& payload) {
      shell->broadcast(name, payload);
      if (name == kDictationStateEvent) shell->show_dictation_state(payload.value("state", std::string("idle")));
    });
  }

  void set_up_windows() override { overlay::hide_on_start(core_.app()); }

 private:
  FrontEnd core_;
  EventBus::Subscription forward_;
};

}  // namespace
}  // namespace murmurly

extern "C" __attribute__((visibility("default"))) murmurly::DesktopCore* murmurly_create_desktop_core() {
  try {
    return new murmurly::DesktopFrontEnd();
  } catch (const std::exception& error) {
    // Only the threads of the core's pools can fail to start here.
    std::fprintf(stderr, "[murmurly] the core did not start: %s\n", error.what());
    return nullptr;
  }
}

extern "C" __attribute__((visibility("default"))) int murmurly_run_commands(int argc, char** argv) {
  return murmurly::run_commands(argc, argv);
}
