/*
 * Asks the bus daemon itself whether a name has an owner, and builds a polling wait on that one
 * question. The calls are synchronous, so both functions block the calling thread.
 */
#include "bus_names.h"

#include <gio/gio.h>

#include <memory>
#include <string>
#include <thread>

#include <fmt/format.h>

namespace murmurly::testing {

Result<bool> bus_name_owned(std::string_view name) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    std::string text = error ? error->message : "no session bus";
    if (error) g_error_free(error);
    return fail(fmt::format("cannot reach the session bus: {}", text));
  }
  // A string_view need not end in a null byte, which the "s" format requires; the copy supplies
  // one.
  const std::string owned(name);
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", owned.c_str()),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  g_object_unref(bus);
  if (!reply) {
    std::string text = error ? error->message : "no answer";
    if (error) g_error_free(error);
    return fail(fmt::format("cannot ask the bus about {}: {}", owned, text));
  }
  gboolean has_owner = FALSE;
  g_variant_get(reply, "(b)", &has_owner);
  g_variant_unref(reply);
  return has_owner == TRUE;
}

Status wait_until_unowned(std::string_view name, std::chrono::milliseconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    // An error from the bus ends the wait at once instead of counting as unowned. Asking before
    // looking at the clock means that even zero patience gets one query.
    if (!TRY(bus_name_owned(name))) return {};
    if (std::chrono::steady_clock::now() > deadline) {
      return fail(fmt::format("{} is still owned on the session bus: an earlier instance still runs", name));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace murmurly::testing
