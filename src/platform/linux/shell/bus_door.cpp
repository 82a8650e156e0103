/*
 * Puts the application's object on the bus and turns incoming method calls into calls of the
 * handlers. A call is decoded first, then sorted into a dictation action, a request for the
 * window, or quit; reply_to wraps its invocation so that the answer can come later and from
 * another thread. The current state is kept as a string that serves property reads and is
 * announced when it changes. GDBus holds a bare pointer to the door, so registration and the
 * door's lifetime are tied together.
 */
#include "platform/linux/shell/bus_door.h"

#include <atomic>
#include <optional>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "platform/linux/dbus/app_door.h"
#include "platform/linux/dbus/door_calls.h"

namespace murmurly::platform::gtk {
namespace {

using Action = ShellConfig::RemoteAction;

std::optional<Action> action_of(door::Request request) {
  switch (request) {
    case door::Request::press: return Action::press;
    case door::Request::release: return Action::release;
    case door::Request::toggle: return Action::toggle;
    case door::Request::cancel: return Action::cancel;
    // Requests outside these four give nullopt; on_method_call then picks out show_window and
    // takes whatever remains as quit, so a new request needs its own branch there.
    default: return std::nullopt;
  }
}

GDBusInterfaceInfo* interface_info() {
  // Parsed once: the description is a constant of the program.
  static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(door::kIntrospection, nullptr);
  // The returned description belongs to the node, which is why the node is never released. A
  // failed parse stays null, and open() reports it.
  return node ? g_dbus_node_info_lookup_interface(node, door::kInterface) : nullptr;
}

// One call's answer, given exactly once, from whichever thread has it; a call
// dropped without an answer still gets one.
class PendingCall {
 public:
  // Takes over the handler's reference to the invocation.
  explicit PendingCall(GDBusMethodInvocation* invocation) : invocation_(invocation) {}
  PendingCall(const PendingCall&) = delete;
  PendingCall& operator=(const PendingCall&) = delete;
  // Runs when the last copy of the reply is dropped; after a real answer it finds the pointer
  // already null and does nothing.
  ~PendingCall() { answer(fail("the application ended the call without an answer")); }

  void answer(const Result<Json>& result) {
    // The exchange lets one caller win: if two threads answer at once, the first takes the pointer
    // and the second gets null and returns.
    GDBusMethodInvocation* invocation = invocation_.exchange(nullptr);
    if (!invocation) return;
    // Both calls consume the reference; GDBus sends the reply from any thread.
    if (result) {
      // Success is sent as an empty reply; the Json value itself does not travel over the bus.
      g_dbus_method_invocation_return_value(invocation, nullptr);
    } else {
      g_dbus_method_invocation_return_error_literal(invocation, G_DBUS_ERROR, G_DBUS_ERROR_FAILED,
                                                    result.error().c_str());
    }
  }

 private:
  std::atomic<GDBusMethodInvocation*> invocation_;
};

ShellConfig::Reply reply_to(GDBusMethodInvocation* invocation) {
  // Shared because a std::function must be copyable and PendingCall is not: all copies of the
  // reply refer to one pending answer.
  auto pending = std::make_shared<PendingCall>(invocation);
  return [pending](Result<Json> result) { pending->answer(result); };
}

}  // namespace

BusDoor::BusDoor(GDBusConnection* connection, Handlers handlers)
    : connection_(GObjectPtr<GDBusConnection>(G_DBUS_CONNECTION(g_object_ref(connection)))),
      handlers_(std::move(handlers)) {}

Result<std::unique_ptr<BusDoor>> BusDoor::open(GDBusConnection* connection, Handlers handlers) {
  GDBusInterfaceInfo* info = interface_info();
  if (!info) return fail("the application's bus interface does not parse");
  std::unique_ptr<BusDoor> door(new BusDoor(connection, std::move(handlers)));
  static const GDBusInterfaceVTable vtable = {&BusDoor::on_method_call, &BusDoor::on_get_property, nullptr, {}};
  GError* raw_error = nullptr;
  door->registration_ =
      g_dbus_connection_register_object(connection, door::kObjectPath, info, &vtable, door.get(), nullptr, &raw_error);
  GErrorPtr error(raw_error);
  // Zero means that registration failed; the destructor then has nothing to unregister as the door
  // is dropped here.
  if (door->registration_ == 0) {
    return fail(fmt::format("cannot offer the application's bus interface: {}", error ? error->message : "unknown error"));
  }
  return door;
}

BusDoor::~BusDoor() {
  // Must happen before the members go, since GDBus calls back with this object's address.
  if (registration_ != 0) g_dbus_connection_unregister_object(connection_.get(), registration_);
}

void BusDoor::set_state(std::string_view state) {
  // A repeated state sends no signal; as state_ starts as "idle", a first "idle" is silent too.
  if (state == state_) return;
  state_ = std::string(state);
  GVariantBuilder changed;
  g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&changed, "{sv}", "State", g_variant_new_string(state_.c_str()));
  // No destination means a broadcast. The new value travels in the signal, so the list of
  // invalidated properties, given as null, is empty.
  g_dbus_connection_emit_signal(connection_.get(), nullptr, door::kObjectPath, "org.freedesktop.DBus.Properties",
                                "PropertiesChanged",
                                g_variant_new("(sa{sv}as)", door::kInterface, &changed, nullptr), nullptr);
}

void BusDoor::on_method_call(GDBusConnection*, const char*, const char*, const char*, const char* method,
                             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
  auto* door = static_cast<BusDoor*>(self);
  // GDBus checks calls against the interface's description first; this is
  // what the door itself takes.
  auto request = door::decode_call(method, parameters);
  if (!request) {
    // This consumes the invocation, so no PendingCall may be made for it as well.
    return g_dbus_method_invocation_return_dbus_error(invocation, request.error().error_name,
                                                      request.error().text.c_str());
  }
  if (auto action = action_of(*request)) {
    if (!door->handlers_.action) return reply_to(invocation)(fail("the application cannot take this call"));
    return door->handlers_.action(*action, reply_to(invocation));
  }
  if (*request == door::Request::show_window) {
    if (door->handlers_.show_window) door->handlers_.show_window();
    return reply_to(invocation)(Json(nullptr));
  }
  // Quit: answered first, so that the caller learns the call arrived before
  // the application goes.
  reply_to(invocation)(Json(nullptr));
  if (door->handlers_.quit) door->handlers_.quit();
}

GVariant* BusDoor::on_get_property(GDBusConnection*, const char*, const char*, const char*, const char* property,
                                   GError** error, gpointer self) {
  auto* door = static_cast<BusDoor*>(self);
  if (std::string_view(property) == "State") return g_variant_new_string(door->state_.c_str());
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
  // A null return is valid only with the error set, as above.
  return nullptr;
}

}  // namespace murmurly::platform::gtk
