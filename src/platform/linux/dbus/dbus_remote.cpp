// The running application reached through its door on the session bus.
#include <gio/gio.h>

#include <string_view>

#include <fmt/format.h>

#include "platform/linux/dbus/app_door.h"
#include "platform/linux/dbus/door_calls.h"
#include "platform/linux/gobject_ptr.h"
#include "platform/remote.h"

namespace murmurly::platform {
namespace {

// What holds the application's name answered, but not as the application does.
constexpr const char* kNotTheApplicationText = "Another program holds dev.murmurly.app on the session bus";

// The bus reports an absent name by either error: no service to deliver the call to, or a name
// without an owner.
bool means_not_running(const GError* error) {
  return g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER);
}

// The application's own text when it sent one, without GDBus's remote-error
// prefix; otherwise the bus's.
std::string error_text(GError* error) {
  if (!error) return "unknown error";
  if (means_not_running(error)) return kNotRunningText;
  // The application has every method these verbs call.
  if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_INTERFACE))
    return kNotTheApplicationText;
  // Edits the message in place, which is why the error is not const:
  // "GDBus.Error:org.example.Failed: busy" becomes "busy".
  g_dbus_error_strip_remote_error(error);
  return error->message;
}

const char* method_of(RemoteApp::Verb verb) {
  switch (verb) {
    case RemoteApp::Verb::press: return "Press";
    case RemoteApp::Verb::release: return "Release";
    case RemoteApp::Verb::toggle: return "Toggle";
    case RemoteApp::Verb::cancel: return "Cancel";
    case RemoteApp::Verb::show: return "ShowWindow";
    case RemoteApp::Verb::quit: return "Quit";
  }
  // Reached only by a value outside the enumeration. The switch has no default, so compilers that
  // check enums can warn when a new verb is not handled.
  return "";
}

class DbusRemoteApp final : public RemoteApp {
 public:
  explicit DbusRemoteApp(GObjectPtr<GDBusConnection> connection) : connection_(std::move(connection)) {}

  Status call(Verb verb) override {
    // The reply carries nothing the caller needs; only success or failure counts.
    TRY(call_method(door::kInterface, method_of(verb), nullptr));
    return {};
  }

  Result<std::string> state() override {
    auto reply = TRY(call_method("org.freedesktop.DBus.Properties", "Get",
                                 g_variant_new("(ss)", door::kInterface, "State")));
    // The call accepts a reply of any type, so its shape is checked here; one that does not decode
    // is taken as coming from another program.
    auto state = door::decode_state_reply(reply.get());
    if (!state) return fail(kNotTheApplicationText);
    return *state;
  }

  Status follow_state(const std::function<void(const std::string&)>& on_state) override;

 private:
  using Reply = std::unique_ptr<GVariant, decltype(&g_variant_unref)>;

  // Blocks until the reply or GDBus's default timeout (-1). A floating `parameters`, as
  // g_variant_new returns it, is consumed by the call, so callers must not release it.
  Result<Reply> call_method(const char* interface, const char* method, GVariant* parameters) {
    GError* raw_error = nullptr;
    // No auto-start: a verb never launches the application.
    GVariant* reply = g_dbus_connection_call_sync(connection_.get(), door::kBusName, door::kObjectPath, interface,
                                                  method, parameters, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1,
                                                  nullptr, &raw_error);
    // Takes ownership at once, so the error is freed on every path; error_text() returns its own
    // copy of the message.
    GErrorPtr error(raw_error);
    if (!reply) return fail(error_text(error.get()));
    return Reply(reply, g_variant_unref);
  }

  GObjectPtr<GDBusConnection> connection_;
};

// What the two bus callbacks reach through their data pointer. It borrows the caller's function
// and the loop, which is enough because follow_state() blocks until both callbacks are
// unregistered.
struct Following {
  const std::function<void(const std::string&)>* on_state;
  GMainLoop* loop;
  bool gone = false;
};

// Reports the current state, then each change, on the calling thread, and returns only when the
// first reading fails or the application leaves the bus. It therefore ends with a failure, never
// with success.
Status DbusRemoteApp::follow_state(const std::function<void(const std::string&)>& on_state) {
  GMainContext* context = g_main_context_new();
  // GDBus delivers signals and name changes to the context that is the thread's default when they
  // are registered. A private one, pushed before both registrations, lets the loop below dispatch
  // them without running the caller's other sources.
  g_main_context_push_thread_default(context);
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  Following following{&on_state, loop};

  // Subscribed before the first reading, so that no change falls between.
  const guint changes = g_dbus_connection_signal_subscribe(
      connection_.get(), door::kBusName, "org.freedesktop.DBus.Properties", "PropertiesChanged", door::kObjectPath,
      door::kInterface, G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* parameters, gpointer data) {
        auto* follow = static_cast<Following*>(data);
        if (auto state = door::decode_state_change(parameters)) (*follow->on_state)(*state);
      },
      &following, nullptr);
  // The vanished handler also runs when the name has no owner to begin with, so an application
  // that quits between the registration and the loop still ends the wait.
  const guint owner = g_bus_watch_name_on_connection(
      connection_.get(), door::kBusName, G_BUS_NAME_WATCHER_FLAGS_NONE, nullptr,
      [](GDBusConnection*, const char*, gpointer data) {
        auto* follow = static_cast<Following*>(data);
        // Tells the code after the loop why it ended.
        follow->gone = true;
        g_main_loop_quit(follow->loop);
      },
      &following, nullptr);

  Status result;
  // This call blocks without running the private context, so changes that arrive meanwhile stay
  // queued and reach on_state after this first reading. The same state may then be reported twice.
  auto now = state();
  if (!now) {
    result = fail(now.error());
  } else {
    on_state(*now);
    g_main_loop_run(loop);
    if (following.gone) result = fail(kNotRunningText);
  }
  // Both registrations point at the local `following`, so they are removed before it goes out of
  // scope, on the failed reading's path too.
  g_bus_unwatch_name(owner);
  g_dbus_connection_signal_unsubscribe(connection_.get(), changes);
  g_main_loop_unref(loop);
  // Pops must mirror the push on the same thread, or the caller would be left with this context as
  // its default.
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  return result;
}

}  // namespace

Result<std::unique_ptr<RemoteApp>> connect_to_running_app() {
  GError* raw_error = nullptr;
  auto connection = adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw_error));
  // Held only to free the error: its text is dropped in favour of the not-running message below.
  GErrorPtr error(raw_error);
  // Without a session bus no instance can be reached, so none runs here.
  if (!connection) return fail(kNotRunningText);
  return std::unique_ptr<RemoteApp>(new DbusRemoteApp(std::move(connection)));
}

}  // namespace murmurly::platform
