#pragma once
// This process's claim to be the application in the desktop session: a
// GApplication owning the application's name on the session bus, with the
// application's door (bus_door.h) beside it. A second start finds the name
// taken, asks the running instance to show its main window through the door
// and ends; it fails when whatever holds the name does not answer there. (Not
// a GtkApplication: its start-up, which the windows would wait for, brings
// nothing the shell uses.)
#include <functional>
#include <memory>

#include <gio/gio.h>

#include "common/result.h"
#include "platform/linux/gobject_ptr.h"
#include "platform/linux/shell/bus_door.h"

namespace murmurly::platform::gtk {

// A start that finds the application's name owned by a program that does not
// answer as the application does.
inline constexpr const char* kNameHeldByAnotherProgram = "Another program holds dev.murmurly.app on the session bus";

class AppInstance {
 public:
  // Needs GTK to be initialised. Returns nullptr when another instance runs:
  // it has been asked to show its main window, unless `quietly` (a start at
  // login finds the application already running and leaves it as it is).
  // Fails with kNameHeldByAnotherProgram when the name's owner does not
  // answer on the application's door.
  // Without a session bus the application runs alone, without the door, and
  // says so once on stderr.
  static Result<std::unique_ptr<AppInstance>> claim(std::function<void()> on_activate, BusDoor::Handlers door,
                                                    bool quietly = false);
  ~AppInstance();
  AppInstance(const AppInstance&) = delete;
  AppInstance& operator=(const AppInstance&) = delete;

  // Null when there is no session bus.
  BusDoor* door() { return door_.get(); }
  GDBusConnection* connection() { return connection_.get(); }

 private:
  AppInstance() = default;
  static void on_activate(GApplication*, gpointer self);

  GObjectPtr<GApplication> application_;
  GObjectPtr<GDBusConnection> connection_;
  std::unique_ptr<BusDoor> door_;
  std::function<void()> on_activate_;
};

}  // namespace murmurly::platform::gtk
