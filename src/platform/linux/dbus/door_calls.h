#pragma once
// What the messages of the application's door (app_door.h) mean, read from
// whatever arrives on the bus: a call to the door, the State property as a
// Get answers it, and its change signal. Anyone on the session bus can send
// anything, and a program other than the application can hold its name, so
// nothing here trusts the message's types.
#include <gio/gio.h>

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/linux/dbus/app_door.h"

namespace murmurly::platform::door {

enum class Request { press, release, toggle, cancel, show_window, quit };

struct RequestMethod {
  std::string_view method;
  Request request;
};
inline constexpr std::array kRequestMethods{
    RequestMethod{"Press", Request::press},     RequestMethod{"Release", Request::release},
    RequestMethod{"Toggle", Request::toggle},   RequestMethod{"Cancel", Request::cancel},
    RequestMethod{"ShowWindow", Request::show_window}, RequestMethod{"Quit", Request::quit},
};

inline constexpr std::array<std::string_view, 4> kStates{"idle", "recording", "transcribing", "error"};

// A call the door does not take: the D-Bus error its caller gets back.
struct Refusal {
  const char* error_name;
  std::string text;
};

// A call of `method` on the door's interface, with `parameters` (null for
// none). Every method takes no arguments.
inline std::expected<Request, Refusal> decode_call(std::string_view method, GVariant* parameters) {
  for (const auto& entry : kRequestMethods) {
    if (entry.method != method) continue;
    if (parameters && g_variant_n_children(parameters) != 0)
      return std::unexpected(Refusal{"org.freedesktop.DBus.Error.InvalidArgs",
                                     std::string(method) + " takes no arguments"});
    return entry.request;
  }
  return std::unexpected(Refusal{"org.freedesktop.DBus.Error.UnknownMethod",
                                 "the application has no method " + std::string(method)});
}

inline std::optional<std::string> known_state(GVariant* value) {
  if (!value || !g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) return std::nullopt;
  const std::string_view state = g_variant_get_string(value, nullptr);
  for (auto known : kStates)
    if (known == state) return std::string(state);
  return std::nullopt;
}

// The state in the answer to Properties.Get of State: "(v)" holding one of
// the four states; nothing for any other answer.
inline std::optional<std::string> decode_state_reply(GVariant* reply) {
  if (!reply || !g_variant_is_of_type(reply, G_VARIANT_TYPE("(v)"))) return std::nullopt;
  GVariant* boxed = g_variant_get_child_value(reply, 0);
  GVariant* value = g_variant_get_variant(boxed);
  auto state = known_state(value);
  g_variant_unref(value);
  g_variant_unref(boxed);
  return state;
}

// The new state in a PropertiesChanged signal, "(sa{sv}as)" for the door's
// interface with State among the changed properties; nothing otherwise.
inline std::optional<std::string> decode_state_change(GVariant* body) {
  if (!body || !g_variant_is_of_type(body, G_VARIANT_TYPE("(sa{sv}as)"))) return std::nullopt;
  GVariant* interface = g_variant_get_child_value(body, 0);
  const bool ours = std::string_view(g_variant_get_string(interface, nullptr)) == kInterface;
  g_variant_unref(interface);
  if (!ours) return std::nullopt;
  GVariant* changed = g_variant_get_child_value(body, 1);
  GVariant* value = g_variant_lookup_value(changed, "State", nullptr);
  auto state = known_state(value);
  if (value) g_variant_unref(value);
  g_variant_unref(changed);
  return state;
}

}  // namespace murmurly::platform::door
