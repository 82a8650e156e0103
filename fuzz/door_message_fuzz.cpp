// What reaches the application's door on the session bus, and what
// murmurly-ctl reads back from whatever holds the application's name: a
// whole D-Bus message as the bus delivers it (a call to the door, an answer
// to Get, a change signal), or a value of any type under any member name.
// Every call is taken or refused with a D-Bus error and a text; only the
// four states are ever read as a state.
#include <gio/gio.h>

#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "platform/linux/dbus/door_calls.h"

namespace {

using namespace murmurly::platform;

void check_call(std::string_view method, GVariant* parameters) {
  auto request = door::decode_call(method, parameters);
  if (!request) {
    FUZZ_REQUIRE(!request.error().text.empty());
    FUZZ_REQUIRE(g_dbus_is_error_name(request.error().error_name));
    return;
  }
  bool named = false;
  for (const auto& entry : door::kRequestMethods) named = named || (entry.method == method && entry.request == *request);
  FUZZ_REQUIRE(named);
  FUZZ_REQUIRE(!parameters || g_variant_n_children(parameters) == 0);
}

void check_state(const std::optional<std::string>& state) {
  if (!state) return;
  bool known = false;
  for (auto each : door::kStates) known = known || each == *state;
  FUZZ_REQUIRE(known);
}

void check_value(GVariant* value, std::string_view method) {
  if (g_variant_is_container(value) || g_variant_is_of_type(value, G_VARIANT_TYPE_UNIT)) check_call(method, value);
  check_state(door::decode_state_reply(value));
  check_state(door::decode_state_change(value));
}

// A whole message, as GDBus reads it off the wire.
void check_message(const unsigned char* data, std::size_t size) {
  GDBusMessage* message = g_dbus_message_new_from_blob(const_cast<guchar*>(data), size, G_DBUS_CAPABILITY_FLAGS_NONE, nullptr);
  if (!message) return;
  GVariant* body = g_dbus_message_get_body(message);
  const char* member = g_dbus_message_get_member(message);
  if (member) check_call(member, body);
  check_state(door::decode_state_reply(body));
  check_state(door::decode_state_change(body));
  g_object_unref(message);
}

// "<type>\0<member>\0<serialised value>": any value under any name.
void check_typed_value(std::string_view input) {
  const auto type_end = input.find('\0');
  if (type_end == std::string_view::npos) return;
  const std::string type(input.substr(0, type_end));
  input.remove_prefix(type_end + 1);
  const auto member_end = input.find('\0');
  if (member_end == std::string_view::npos) return;
  const std::string member(input.substr(0, member_end));
  input.remove_prefix(member_end + 1);
  if (!g_variant_type_string_is_valid(type.c_str())) return;
  GVariantType* variant_type = g_variant_type_new(type.c_str());
  if (!g_variant_type_is_definite(variant_type)) {
    g_variant_type_free(variant_type);
    return;
  }
  GBytes* bytes = g_bytes_new(input.data(), input.size());
  // Untrusted: GVariant checks the serialisation as it reads it.
  GVariant* value = g_variant_ref_sink(g_variant_new_from_bytes(variant_type, bytes, FALSE));
  check_value(value, member);
  g_variant_unref(value);
  g_bytes_unref(bytes);
  g_variant_type_free(variant_type);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  if (size == 0) return 0;
  if (data[0] % 2 == 0) {
    check_message(data + 1, size - 1);
  } else {
    check_typed_value(murmurly::fuzz::as_text(data + 1, size - 1));
  }
  return 0;
}
