#pragma once
// Serves the running application's door on the session bus (app_door.h):
// other programs' calls go to the handlers, and the dictation state is the
// door's State property, with a change signal for status bars. Lives on the
// main thread.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <gio/gio.h>

#include "common/result.h"
#include "platform/linux/gobject_ptr.h"
#include "platform/shell.h"

namespace murmurly::platform::gtk {

class BusDoor {
 public:
  struct Handlers {
    std::function<void(ShellConfig::RemoteAction, ShellConfig::Reply)> action;
    std::function<void()> show_window;
    std::function<void()> quit;
  };

  // Registers the door's object on `connection`; before the application owns
  // its name, so that no caller finds the name without the door.
  static Result<std::unique_ptr<BusDoor>> open(GDBusConnection* connection, Handlers handlers);
  ~BusDoor();
  BusDoor(const BusDoor&) = delete;
  BusDoor& operator=(const BusDoor&) = delete;

  void set_state(std::string_view state);

 private:
  BusDoor(GDBusConnection* connection, Handlers handlers);
  static void on_method_call(GDBusConnection*, const char* sender, const char* path, const char* interface,
                             const char* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                             gpointer self);
  static GVariant* on_get_property(GDBusConnection*, const char* sender, const char* path, const char* interface,
                                   const char* property, GError** error, gpointer self);

  GObjectPtr<GDBusConnection> connection_;
  Handlers handlers_;
  guint registration_ = 0;
  std::string state_ = "idle";
};

}  // namespace murmurly::platform::gtk
