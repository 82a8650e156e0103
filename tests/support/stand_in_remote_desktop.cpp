// The stand-in portal's remote desktop (org.freedesktop.portal.RemoteDesktop):
// CreateSession, SelectDevices and Start answer through Response signals of
// request objects; Start is where the desktop asks the user, unless the
// session was selected with a restore token it handed out earlier (each
// token is good for one use, and only from interface version 2, which also
// brings persist_mode); a refused Start closes the session; the keyboard
// calls are refused for sessions that were not started with a keyboard; and
// the desktop can close sessions by itself (Session.Closed).
//
// Tests steer it through dev.murmurly.test.StandInRemoteDesktop at
// /dev/murmurly/test/portal:
//   SetVersion(u version)            the interface version it reports (2 at start)
//   AnswerStartWith(u response)      the user's answer in the dialog: 0 allows,
//                                    1 closes the dialog, 2 refuses
//   CloseSessions()                  the desktop closes every remote-desktop session
//   Dialogs() -> u                   how many times the user was asked
//   Selections() -> aa{sv}           every SelectDevices' options but the handle token
//   Keys() -> a(siu)                 every keyboard call: ("keysym" or "keycode",
//                                    value, state), in order
//   IssuedTokens() -> as             every restore token handed out
//   StartedSessions() -> ao          the sessions open and started
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "stand_in_portal.h"

namespace stand_in {

namespace {

// Calls arrive through three handlers, for the portal, for one session object and for the tests,
// and they share one global state, desk, which maps session paths to sessions. A session is
// created, selected and then started, and each of these steps checks what the step before left in
// its entry. These steps return a request path first and leave the outcome to respond_later, while
// keyboard calls are answered directly. The test interface changes the answers for later calls or
// reads what has been recorded. serve_remote_desktop has to run first, because the handlers use
// the connection and the parsed interface description it stores.
constexpr const char* kInterface = "org.freedesktop.portal.RemoteDesktop";
// The mask is 7. It is the reported AvailableDeviceTypes, the default when a caller names no
// types, and the limit on what start grants.
constexpr guint32 kAllDevices = 1 | 2 | 4;  // keyboard, pointer, touchscreen
constexpr guint32 kKeyboard = 1;

// GDBus checks incoming calls against this description before a handler runs, so the handlers
// unpack their arguments without testing types. A changed signature here needs the matching
// g_variant_get format changed too.
const char* kIntrospection = R"xml(
<node>
  <interface name="org.freedesktop.portal.RemoteDesktop">
    <method name="CreateSession">
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <method name="SelectDevices">
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <method name="Start">
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="s" name="parent_window" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <method name="NotifyKeyboardKeycode">
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="i" name="keycode" direction="in"/>
      <arg type="u" name="state" direction="in"/>
    </method>
    <method name="NotifyKeyboardKeysym">
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="i" name="keysym" direction="in"/>
      <arg type="u" name="state" direction="in"/>
    </method>
    <property name="AvailableDeviceTypes" type="u" access="read"/>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.portal.Session">
    <method name="Close"/>
    <signal name="Closed"><arg type="a{sv}" name="details"/></signal>
  </interface>
  <interface name="dev.murmurly.test.StandInRemoteDesktop">
    <method name="SetVersion"><arg type="u" name="version" direction="in"/></method>
    <method name="AnswerStartWith"><arg type="u" name="response" direction="in"/></method>
    <method name="CloseSessions"/>
    <method name="Dialogs"><arg type="u" name="count" direction="out"/></method>
    <method name="Selections"><arg type="aa{sv}" name="options" direction="out"/></method>
    <method name="Keys"><arg type="a(siu)" name="keys" direction="out"/></method>
    <method name="IssuedTokens"><arg type="as" name="tokens" direction="out"/></method>
    <method name="StartedSessions"><arg type="ao" name="sessions" direction="out"/></method>
  </interface>
</node>)xml";

// One entry of desk.sessions, stored under the session's object path. The entry and the D-Bus
// object registered at that path go away together.
struct Session {
  guint registration = 0;
  std::string owner;  // the caller's unique name
  bool selected = false;
  guint32 types = kAllDevices;
  bool persist = false;
  std::string restore_token;
  // A value other than 0 also marks the session as started, which blocks a second SelectDevices or
  // Start.
  guint32 started_devices = 0;  // none until started
};

// Calls are handled one after another on the main loop, so this state has no lock.
struct RemoteDesktop {
  GDBusConnection* connection = nullptr;
  GDBusNodeInfo* node = nullptr;
  guint32 version = 2;
  guint32 start_response = 0;
  std::map<std::string, Session> sessions;
  // Tokens move out of this set when a Start uses them, while issued_tokens keeps the full history
  // for the tests.
  std::set<std::string> unused_tokens;
  std::vector<std::string> issued_tokens;
  guint32 dialogs = 0;
  // Holds one owned reference per entry, so the options outlive the call that brought them.
  std::vector<GVariant*> selections;
  std::vector<std::tuple<std::string, gint32, guint32>> keys;
};

RemoteDesktop desk;

// The caller gets an empty reply even if the path is no longer in the map.
void on_session_call(GDBusConnection*, const char*, const char* path, const char*, const char*, GVariant*,
                     GDBusMethodInvocation* invocation, gpointer) {
  // Close is the only method: the session ends without a Closed signal.
  auto found = desk.sessions.find(path);
  if (found != desk.sessions.end()) {
    // The registration id lives in the map entry, so the object is unregistered before the entry
    // is erased.
    g_dbus_connection_unregister_object(desk.connection, found->second.registration);
    desk.sessions.erase(found);
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

const GDBusInterfaceVTable kSessionVTable = {on_session_call, nullptr, nullptr, {}};

// The desktop ends a session by itself.
void close_by_desktop(const std::string& path) {
  auto found = desk.sessions.find(path);
  // An unknown path is ignored, so no signal goes out for a session that has already ended.
  if (found == desk.sessions.end()) return;
  // The signal is addressed to the owner's unique name instead of being broadcast. It has to come
  // before the erase, since the owner's name is read from the entry.
  g_dbus_connection_emit_signal(desk.connection, found->second.owner.c_str(), path.c_str(), kSessionInterface,
                                "Closed", g_variant_new("(@a{sv})", empty_results()), nullptr);
  g_dbus_connection_unregister_object(desk.connection, found->second.registration);
  desk.sessions.erase(found);
}

// The caller's own session, or none.
Session* session_of(const char* sender, const char* path) {
  auto found = desk.sessions.find(path);
  // An unknown path and another caller's session give the same null, so callers treat them alike.
  // The pointer stays valid until this entry is erased; adding or removing other sessions does not
  // move it.
  return found != desk.sessions.end() && found->second.owner == sender ? &found->second : nullptr;
}

// Registers the session object and its entry before replying, so the session exists by the time
// the caller can use the path.
void create_session(const char* sender, GVariant* parameters, GDBusMethodInvocation* invocation) {
  GVariant* options = nullptr;
  g_variant_get(parameters, "(@a{sv})", &options);
  // The two tokens name different objects: the request that carries this answer, and the session
  // that lives on after it.
  const std::string request = object_path("request", sender, options, "handle_token");
  const std::string path = object_path("session", sender, options, "session_handle_token");
  g_variant_unref(options);
  Session session;
  session.owner = sender;
  // The returned id is kept in the entry because closing the session needs it to unregister the
  // object.
  session.registration = g_dbus_connection_register_object(
      desk.connection, path.c_str(), g_dbus_node_info_lookup_interface(desk.node, kSessionInterface), &kSessionVTable,
      nullptr, nullptr, nullptr);
  desk.sessions[path] = session;
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", request.c_str()));
  GVariantBuilder results;
  g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
  // Desktops give the session's handle as a string.
  g_variant_builder_add(&results, "{sv}", "session_handle", g_variant_new_string(path.c_str()));
  // Response 0 means success. The finished builder value is floating, so respond_later takes it
  // over and nothing is released here.
  respond_later(desk.connection, request, 0, g_variant_builder_end(&results));
}

// Records the options before checking the session, so a refused call also shows up in Selections.
void select_devices(const char* sender, GVariant* parameters, GDBusMethodInvocation* invocation) {
  const char* path = nullptr;
  GVariant* options = nullptr;
  // The path is borrowed from parameters, but options is a new reference that both exits have to
  // release.
  g_variant_get(parameters, "(&o@a{sv})", &path, &options);
  const std::string request = object_path("request", sender, options, "handle_token");
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", request.c_str()));

  // Copies the options without handle_token, which names only the request object. For example,
  // types 1, persist_mode 2 and a handle token are kept as types 1 and persist_mode 2.
  GVariantBuilder seen;
  g_variant_builder_init(&seen, G_VARIANT_TYPE_VARDICT);
  GVariantIter iter;
  g_variant_iter_init(&iter, options);
  const char* key = nullptr;
  GVariant* value = nullptr;
  while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) {
    if (std::string(key) != "handle_token") g_variant_builder_add(&seen, "{sv}", key, value);
    // The iterator hands out a new reference to the value on each turn; the builder holds its own,
    // so this one is dropped.
    g_variant_unref(value);
  }
  // The builder's result is floating; sinking it turns it into the reference that the vector owns.
  desk.selections.push_back(g_variant_ref_sink(g_variant_builder_end(&seen)));

  Session* session = session_of(sender, path);
  // Refuses with response 2 if the session is unknown, belongs to another caller or has already
  // started. The session itself stays as it was.
  if (!session || session->started_devices) {
    g_variant_unref(options);
    return respond_later(desk.connection, request, 2, empty_results());
  }
  session->selected = true;
  // Without a "types" option of type u the field keeps its value: the default 7, or what an
  // earlier selection set.
  g_variant_lookup(options, "types", "u", &session->types);
  // What version 1 does not know of, it ignores.
  if (desk.version >= 2) {
    // Starts from 0 on each call, so a later selection without persist_mode switches persistence
    // off again. The restore token differs: leaving it out keeps the earlier one.
    guint32 persist_mode = 0;
    g_variant_lookup(options, "persist_mode", "u", &persist_mode);
    // Only mode 2 makes start hand out a token; 0 and 1 do not.
    session->persist = persist_mode == 2;
    const char* token = nullptr;
    // The token is borrowed from options, so it is copied into the session before options is
    // released below.
    if (g_variant_lookup(options, "restore_token", "&s", &token)) session->restore_token = token;
  }
  g_variant_unref(options);
  respond_later(desk.connection, request, 0, empty_results());
}

// Grants the selected devices if a valid token is presented or the configured answer is 0;
// otherwise the session ends.
void start(const char* sender, GVariant* parameters, GDBusMethodInvocation* invocation) {
  const char* path = nullptr;
  const char* parent = nullptr;
  GVariant* options = nullptr;
  g_variant_get(parameters, "(&o&s@a{sv})", &path, &parent, &options);
  const std::string request = object_path("request", sender, options, "handle_token");
  g_variant_unref(options);
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", request.c_str()));
  Session* session = session_of(sender, path);
  // Start needs a selected session that has not started yet. A call out of order gets response 2
  // without counting as a dialog, and the session stays open.
  if (!session || !session->selected || session->started_devices) {
    return respond_later(desk.connection, request, 2, empty_results());
  }
  // Looking up and using up the token is one step. If A is unused, the first Start with A erases
  // one entry and skips the dialog; a second session with A erases none and has to ask.
  const bool restored = desk.unused_tokens.erase(session->restore_token) > 0;
  guint32 response = 0;
  if (!restored) {
    // Counted whatever the answer is. A restored session skips this and ignores start_response
    // too.
    ++desk.dialogs;
    response = desk.start_response;
  }
  if (response != 0) {
    respond_later(desk.connection, request, response, empty_results());
    // This erases the entry that session points to, so the function ends here and must not touch
    // session afterwards.
    return close_by_desktop(path);
  }
  // Bits outside the three known devices are dropped: types 3 grants 3, and types 9 grants 9 & 7 =
  // 1, the keyboard.
  session->started_devices = session->types & kAllDevices;
  GVariantBuilder results;
  g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&results, "{sv}", "devices", g_variant_new_uint32(session->started_devices));
  // A restored session that asks to persist gets a fresh token here in place of the one it just
  // used up.
  if (session->persist) {
    gchar* token = g_uuid_string_random();
    desk.unused_tokens.insert(token);
    desk.issued_tokens.emplace_back(token);
    g_variant_builder_add(&results, "{sv}", "restore_token", g_variant_new_string(token));
    // The containers and the result hold their own copies of the string, so the allocated one can
    // be freed.
    g_free(token);
  }
  respond_later(desk.connection, request, 0, g_variant_builder_end(&results));
}

// Serves both keyboard methods, whose arguments have the same types; kind only tells them apart in
// the log.
void notify_keyboard(const char* sender, const std::string& kind, GVariant* parameters,
                     GDBusMethodInvocation* invocation) {
  const char* path = nullptr;
  GVariant* options = nullptr;
  gint32 value = 0;
  guint32 state = 0;
  g_variant_get(parameters, "(&o@a{sv}iu)", &path, &options, &value, &state);
  g_variant_unref(options);
  Session* session = session_of(sender, path);
  // These calls have no request object, so a refusal goes back as a D-Bus error and not as a
  // Response.
  if (!session) {
    return g_dbus_method_invocation_return_error_literal(invocation, G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED,
                                                         "Invalid session");
  }
  // Covers both a session that has not started, with 0, and one without a keyboard: types 2 gives
  // 2 & 1 = 0, types 3 gives 3 & 1 = 1.
  if (!(session->started_devices & kKeyboard)) {
    return g_dbus_method_invocation_return_error_literal(invocation, G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED,
                                                         "Session is not allowed to call keyboard methods");
  }
  // Reached only by accepted calls, so Keys does not list refused ones.
  desk.keys.emplace_back(kind, value, state);
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

void on_portal_call(GDBusConnection*, const char* sender, const char*, const char*, const char* method,
                    GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
  const std::string name(method);
  if (name == "CreateSession") return create_session(sender, parameters, invocation);
  if (name == "SelectDevices") return select_devices(sender, parameters, invocation);
  if (name == "Start") return start(sender, parameters, invocation);
  // GDBus rejects methods the description does not declare, so only the two keyboard methods can
  // get here.
  notify_keyboard(sender, name == "NotifyKeyboardKeysym" ? "keysym" : "keycode", parameters, invocation);
}

GVariant* on_get_property(GDBusConnection*, const char*, const char*, const char*, const char* property, GError**,
                          gpointer) {
  // Read from desk on each query, so SetVersion takes effect at once. The other declared property
  // is AvailableDeviceTypes.
  if (std::string(property) == "version") return g_variant_new_uint32(desk.version);
  return g_variant_new_uint32(kAllDevices);
}

const GDBusInterfaceVTable kPortalVTable = {on_portal_call, on_get_property, nullptr, {}};

void on_control_call(GDBusConnection*, const char*, const char*, const char*, const char* method,
                     GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
  const std::string name(method);
  if (name == "SetVersion") {
    // Written straight into the shared state. Sessions selected earlier keep the persistence and
    // token they already have.
    g_variant_get(parameters, "(u)", &desk.version);
    return g_dbus_method_invocation_return_value(invocation, nullptr);
  }
  if (name == "AnswerStartWith") {
    g_variant_get(parameters, "(u)", &desk.start_response);
    return g_dbus_method_invocation_return_value(invocation, nullptr);
  }
  if (name == "CloseSessions") {
    // The paths are copied first because close_by_desktop erases entries from the map, which would
    // break a loop running over it.
    std::vector<std::string> open;
    for (const auto& entry : desk.sessions) open.push_back(entry.first);
    for (const auto& path : open) close_by_desktop(path);
    return g_dbus_method_invocation_return_value(invocation, nullptr);
  }
  if (name == "Dialogs") return g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", desk.dialogs));
  // One builder serves the remaining methods. Each branch gives it a full array type, so an empty
  // list still has the declared type.
  GVariantBuilder list;
  if (name == "Selections") {
    g_variant_builder_init(&list, G_VARIANT_TYPE("aa{sv}"));
    // The stored values are not floating, so the builder adds its own reference and the list can
    // be read again later.
    for (GVariant* options : desk.selections) g_variant_builder_add_value(&list, options);
  } else if (name == "Keys") {
    g_variant_builder_init(&list, G_VARIANT_TYPE("a(siu)"));
    for (const auto& [kind, value, state] : desk.keys) g_variant_builder_add(&list, "(siu)", kind.c_str(), value, state);
  } else if (name == "IssuedTokens") {
    g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
    for (const auto& token : desk.issued_tokens) g_variant_builder_add(&list, "s", token.c_str());
  } else {
    // StartedSessions is what remains. The map yields the paths in sorted order, not in the order
    // they were started.
    g_variant_builder_init(&list, G_VARIANT_TYPE("ao"));
    for (const auto& [path, session] : desk.sessions) {
      if (session.started_devices) g_variant_builder_add(&list, "o", path.c_str());
    }
  }
  GVariant* value = g_variant_builder_end(&list);
  // Wraps the array in the one-element tuple a D-Bus reply needs, for example "as" as "(as)".
  g_dbus_method_invocation_return_value(invocation, g_variant_new_tuple(&value, 1));
}

const GDBusInterfaceVTable kControlVTable = {on_control_call, nullptr, nullptr, {}};

}  // namespace

// Stores the connection and description before registering anything. The description has to stay
// alive afterwards, since create_session looks up the session interface in it for each new
// session.
void serve_remote_desktop(GDBusConnection* connection) {
  desk.connection = connection;
  desk.node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  g_dbus_connection_register_object(connection, kPortalPath, g_dbus_node_info_lookup_interface(desk.node, kInterface),
                                    &kPortalVTable, nullptr, nullptr, nullptr);
  g_dbus_connection_register_object(
      connection, kControlPath, g_dbus_node_info_lookup_interface(desk.node, "dev.murmurly.test.StandInRemoteDesktop"),
      &kControlVTable, nullptr, nullptr, nullptr);
}

}  // namespace stand_in
