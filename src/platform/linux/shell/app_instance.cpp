#include "platform/linux/shell/app_instance.h"

#include <cstdio>
#include <utility>

#include <fmt/format.h>

#include "platform/linux/dbus/app_door.h"

namespace murmurly::platform::gtk {
namespace {

// How long the instance that owns the name has to answer: a running Murmurly
// answers at once, even while its core is still loading.
constexpr int kAnswerTimeoutMs = 5000;

// Asks the owner of the application's name to show its main window, or, for
// a start that must leave it alone, only whether it answers on the door at
// all. Another program holding the name does not serve the door.
Status reach_running_instance(GDBusConnection* connection, bool quietly) {
  GError* raw_error = nullptr;
  GVariant* reply =
      quietly ? g_dbus_connection_call_sync(connection, door::kBusName, door::kObjectPath,
                                            "org.freedesktop.DBus.Properties", "Get",
                                            g_variant_new("(ss)", door::kInterface, "State"), G_VARIANT_TYPE("(v)"),
                                            G_DBUS_CALL_FLAGS_NO_AUTO_START, kAnswerTimeoutMs, nullptr, &raw_error)
              : g_dbus_connection_call_sync(connection, door::kBusName, door::kObjectPath, door::kInterface,
                                            "ShowWindow", nullptr, G_VARIANT_TYPE_UNIT,
                                            G_DBUS_CALL_FLAGS_NO_AUTO_START, kAnswerTimeoutMs, nullptr, &raw_error);
  GErrorPtr error(raw_error);
  if (!reply) return fail(kNameHeldByAnotherProgram);
  g_variant_unref(reply);
  return {};
}

void say_without_door(const char* why) {
  fmt::print(stderr, "[murmurly] running without the session bus (no single instance, no murmurly-ctl control): {}\n",
             why);
  std::fflush(stderr);
}

}  // namespace

Result<std::unique_ptr<AppInstance>> AppInstance::claim(std::function<void()> on_activate, BusDoor::Handlers door,
                                                        bool quietly) {
  std::unique_ptr<AppInstance> instance(new AppInstance());
  instance->on_activate_ = std::move(on_activate);
  instance->application_ = adopt(g_application_new(door::kBusName, G_APPLICATION_DEFAULT_FLAGS));

  GError* raw_error = nullptr;
  auto connection = adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw_error));
  GErrorPtr error(raw_error);
  if (!connection) {
    say_without_door(error ? error->message : "no session bus");
    return instance;
  }
  // The door opens before the name is taken: whoever sees the name finds it.
  instance->door_ = TRY(BusDoor::open(connection.get(), std::move(door)));

  GApplication* application = G_APPLICATION(instance->application_.get());
  raw_error = nullptr;
  if (!g_application_register(application, nullptr, &raw_error)) {
    error.reset(raw_error);
    instance->door_.reset();
    say_without_door(error ? error->message : "the name could not be registered");
    return instance;
  }
  if (g_application_get_is_remote(application)) {
    instance->door_.reset();
    TRY(reach_running_instance(connection.get(), quietly));
    return std::unique_ptr<AppInstance>();
  }
  g_signal_connect(application, "activate", G_CALLBACK(&AppInstance::on_activate), instance.get());
  instance->connection_ = std::move(connection);
  return instance;
}

AppInstance::~AppInstance() {
  if (application_) g_signal_handlers_disconnect_by_data(application_.get(), this);
  door_.reset();
}

void AppInstance::on_activate(GApplication*, gpointer self) {
  auto* instance = static_cast<AppInstance*>(self);
  if (instance->on_activate_) instance->on_activate_();
}

}  // namespace murmurly::platform::gtk
