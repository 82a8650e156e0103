#pragma once
// The core as the desktop program sees it.
//
// The program opens its windows first and loads the core from a module, on a
// thread of its own, once the main window has painted (or a little later at
// the latest: the core never waits for the page). Linked into the
// program, the libraries behind the core (sound server, HTTP and TLS, keyring,
// whisper.cpp) would be loaded and relocated before main() even starts, on the way to
// the first painted window.
#include <string>
#include <string_view>

#include "common/json.h"
#include "platform/shell.h"

namespace murmurly {

class DesktopCore {
 public:
  virtual ~DesktopCore() = default;

  // A page's invoke(). False: there is no such command.
  virtual bool dispatch(std::string_view command, Json args, platform::ShellConfig::Reply reply) = 0;
  virtual std::string unknown_command_text(std::string_view command) const = 0;

  // From now on the core's events reach the shell's pages and the core shows
  // and hides its windows; nullptr cuts both before the shell goes.
  virtual void attach(platform::Shell* shell) = 0;

  // The set-up hook, once the core is attached (on the loading thread): the
  // overlay is hidden again.
  virtual void set_up_windows() = 0;
};

// The module's one entry point: a new core whose database start-up has ended
// (successfully or not), or nullptr if the core could not start.
inline constexpr const char* kDesktopCoreEntry = "murmurly_create_desktop_core";
using CreateDesktopCore = DesktopCore*();

}  // namespace murmurly
