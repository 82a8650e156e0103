// A stand-in for the desktop portal on a private session bus, for the tests:
// no desktop that offers the portal runs on the test machine. This half is
// the global shortcuts (interface org.freedesktop.portal.GlobalShortcuts,
// version 1); the remote desktop is in stand_in_remote_desktop.cpp. It speaks
// the interface as desktops do: CreateSession and BindShortcuts answer
// through Response signals of request objects, a session binds its shortcuts
// once, sessions close, and Activated / Deactivated report the shortcuts'
// keys. Like a desktop, it keeps the keys it gave each shortcut id for later
// sessions.
//
// Tests steer it through dev.murmurly.test.StandInPortal at
// /dev/murmurly/test/portal:
//   Press() / Release()          every bound shortcut of every open session
//                                is activated / deactivated (a press repeated
//                                while held is the keyboard's repeat)
//   AnswerBindsWith(u response)  0 grants, 1 is the user cancelling, 2 refuses
//   KeepTrigger(s description)   the desktop binds keys of its own choosing,
//                                described thus ("" binds the preferred one)
//   BindAtCreation(b)            sessions bind the shortcuts named in
//                                CreateSession's options, and BindShortcuts
//                                binds nothing and answers with the session's
//                                shortcuts, as KDE Plasma 5.27 does; the first
//                                answer describes the keys asked for, later
//                                sessions those the desktop kept
//   BindNothing(b)               BindShortcuts grants and lists no shortcut
//   HoldKeys(s trigger)          another shortcut holds these keys: a shortcut
//                                that asks for them gets none
//   ChangeKeys(s description)    the user gives every bound shortcut these keys
//                                in the desktop's settings (ShortcutsChanged)
//   Binds() -> a(sss)            (session, shortcut id, preferred trigger) of
//                                every binding so far
//   BindCalls() -> u             how many times BindShortcuts was called
//   OpenSessions() -> ao
//
//   murmurly-stand-in-portal     prints "ready" once it owns its bus name
#include "stand_in_portal.h"

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace stand_in {

namespace {
// The unique name of the caller without ":" and with "." as "_".
std::string sender_part(const char* sender) {
  std::string part = sender && sender[0] == ':' ? sender + 1 : (sender ? sender : "");
  for (char& c : part) {
    if (c == '.') c = '_';
  }
  return part;
}
}  // namespace

std::string object_path(const char* kind, const char* sender, GVariant* options, const char* key) {
  const char* token = nullptr;
  std::string last;
  if (options && g_variant_lookup(options, key, "&s", &token) && token) {
    last = token;
  } else {
    static int counter = 0;
    last = std::string(kind) + std::to_string(++counter);
  }
  return std::string(kPortalPath) + "/" + kind + "/" + sender_part(sender) + "/" + last;
}

void respond_later(GDBusConnection* connection, const std::string& request, guint32 response, GVariant* results) {
  struct Later {
    GDBusConnection* connection;
    std::string path;
    guint32 response;
    GVariant* results;
  };
  auto* later = new Later{connection, request, response, g_variant_ref_sink(results)};
  g_idle_add(
      [](gpointer data) -> gboolean {
        auto* l = static_cast<Later*>(data);
        g_dbus_connection_emit_signal(l->connection, nullptr, l->path.c_str(), "org.freedesktop.portal.Request",
                                      "Response", g_variant_new("(u@a{sv})", l->response, l->results), nullptr);
        g_variant_unref(l->results);
        delete l;
        return G_SOURCE_REMOVE;
      },
      later);
}

GVariant* empty_results() { return g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0); }

}  // namespace stand_in

namespace {

using stand_in::empty_results;
using stand_in::kControlPath;
using stand_in::kPortalPath;
using stand_in::respond_later;

const char* kIntrospection = R"xml(
<node>
  <interface name="org.freedesktop.portal.GlobalShortcuts">
    <method name="CreateSession">
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <method name="BindShortcuts">
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="a(sa{sv})" name="shortcuts" direction="in"/>
      <arg type="s" name="parent_window" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="request_handle" direction="out"/>
    </method>
    <method name="ListShortcuts">
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="request_handle" direction="out"/>
    </method>
    <signal name="Activated">
      <arg type="o" name="session_handle"/><arg type="s" name="shortcut_id"/>
      <arg type="t" name="timestamp"/><arg type="a{sv}" name="options"/>
    </signal>
    <signal name="Deactivated">
      <arg type="o" name="session_handle"/><arg type="s" name="shortcut_id"/>
      <arg type="t" name="timestamp"/><arg type="a{sv}" name="options"/>
    </signal>
    <signal name="ShortcutsChanged">
      <arg type="o" name="session_handle"/><arg type="a(sa{sv})" name="shortcuts"/>
    </signal>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.portal.Session">
    <method name="Close"/>
    <signal name="Closed"><arg type="a{sv}" name="details"/></signal>
  </interface>
  <interface name="org.freedesktop.portal.Request">
    <method name="Close"/>
    <signal name="Response"><arg type="u" name="response"/><arg type="a{sv}" name="results"/></signal>
  </interface>
  <interface name="dev.murmurly.test.StandInPortal">
    <method name="Press"/>
    <method name="Release"/>
    <method name="AnswerBindsWith"><arg type="u" name="response" direction="in"/></method>
    <method name="KeepTrigger"><arg type="s" name="description" direction="in"/></method>
    <method name="BindAtCreation"><arg type="b" name="on" direction="in"/></method>
    <method name="BindNothing"><arg type="b" name="on" direction="in"/></method>
    <method name="HoldKeys"><arg type="s" name="trigger" direction="in"/></method>
    <method name="ChangeKeys"><arg type="s" name="description" direction="in"/></method>
    <method name="Binds"><arg type="a(sss)" name="binds" direction="out"/></method>
    <method name="BindCalls"><arg type="u" name="calls" direction="out"/></method>
    <method name="OpenSessions"><arg type="ao" name="sessions" direction="out"/></method>
  </interface>
</node>)xml";

struct Session {
  guint registration = 0;
  bool bound = false;
  std::vector<std::pair<std::string, std::string>> shortcuts;  // id, trigger description
};

struct Bind {
  std::string session;
  std::string id;
  std::string preferred;
};

struct Portal {
  GDBusConnection* connection = nullptr;
  GDBusNodeInfo* node = nullptr;
  std::map<std::string, Session> sessions;
  std::vector<Bind> binds;
  guint32 bind_calls = 0;
  guint32 bind_response = 0;
  std::string kept_trigger;
  bool bind_at_creation = false;
  bool bind_nothing = false;
  std::string held_keys;
  // The keys the desktop keeps for each shortcut id ("" for none).
  std::map<std::string, std::string> kept_keys;
};

Portal portal;

void on_session_call(GDBusConnection*, const char*, const char* path, const char*, const char* method, GVariant*,
                     GDBusMethodInvocation* invocation, gpointer);

const GDBusInterfaceVTable kSessionVTable = {on_session_call, nullptr, nullptr, {}};

void close_session(const std::string& path) {
  auto found = portal.sessions.find(path);
  if (found == portal.sessions.end()) return;
  g_dbus_connection_unregister_object(portal.connection, found->second.registration);
  portal.sessions.erase(found);
}

void on_session_call(GDBusConnection*, const char*, const char* path, const char*, const char* method, GVariant*,
                     GDBusMethodInvocation* invocation, gpointer) {
  if (std::string(method) == "Close") close_session(path);
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* shortcuts_value(const Session& session);

// Binds the shortcuts (a(sa{sv})) in `session`, recording each. A shortcut
// the desktop kept keys for gets those; a new one gets the keys asked for
// unless another shortcut holds them. `reported_as_asked`: the answer names
// the keys asked for even where none were given (as Plasma 5.27's first
// answer does).
void bind_in(Session& session, const std::string& session_path, GVariant* shortcuts, bool reported_as_asked) {
  GVariantIter iter;
  g_variant_iter_init(&iter, shortcuts);
  const char* id = nullptr;
  GVariant* properties = nullptr;
  while (g_variant_iter_next(&iter, "(&s@a{sv})", &id, &properties)) {
    const char* preferred = "";
    g_variant_lookup(properties, "preferred_trigger", "&s", &preferred);
    g_variant_unref(properties);
    portal.binds.push_back({session_path, id, preferred});
    const std::string asked = portal.kept_trigger.empty() ? preferred : portal.kept_trigger;
    auto kept = portal.kept_keys.find(id);
    std::string keys;
    if (kept != portal.kept_keys.end()) {
      keys = kept->second;
    } else {
      keys = portal.held_keys == preferred ? "" : asked;
      portal.kept_keys[id] = keys;
      if (reported_as_asked) keys = asked;
    }
    session.shortcuts.emplace_back(id, keys);
  }
  session.bound = true;
}

void create_session(const char* sender, GVariant* parameters, GDBusMethodInvocation* invocation) {
  GVariant* options = nullptr;
  g_variant_get(parameters, "(@a{sv})", &options);
  const std::string request = stand_in::object_path("request", sender, options, "handle_token");
  const std::string session = stand_in::object_path("session", sender, options, "session_handle_token");
  GVariant* shortcuts = g_variant_lookup_value(options, "shortcuts", G_VARIANT_TYPE("a(sa{sv})"));
  g_variant_unref(options);
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", request.c_str()));
  if (portal.sessions.contains(session)) {
    // The portal cannot export a second session at the same path.
    if (shortcuts) g_variant_unref(shortcuts);
    return respond_later(portal.connection, request, 2, empty_results());
  }
  Session entry;
  entry.registration = g_dbus_connection_register_object(
      portal.connection, session.c_str(), g_dbus_node_info_lookup_interface(portal.node, "org.freedesktop.portal.Session"),
      &kSessionVTable, nullptr, nullptr, nullptr);
  GVariantBuilder results;
  g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
  // Desktops give the session's handle as a string.
  g_variant_builder_add(&results, "{sv}", "session_handle", g_variant_new_string(session.c_str()));
  if (portal.bind_at_creation && shortcuts) {
    bind_in(entry, session, shortcuts, true);
    g_variant_builder_add(&results, "{sv}", "shortcuts", shortcuts_value(entry));
  }
  if (shortcuts) g_variant_unref(shortcuts);
  portal.sessions[session] = entry;
  respond_later(portal.connection, request, 0, g_variant_builder_end(&results));
}

GVariant* shortcuts_value(const Session& session) {
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(sa{sv})"));
  for (const auto& [id, trigger] : session.shortcuts) {
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&properties, "{sv}", "description", g_variant_new_string("bound by the stand-in"));
    g_variant_builder_add(&properties, "{sv}", "trigger_description", g_variant_new_string(trigger.c_str()));
    g_variant_builder_add(&list, "(s@a{sv})", id.c_str(), g_variant_builder_end(&properties));
  }
  return g_variant_builder_end(&list);
}

void bind_shortcuts(const char* sender, GVariant* parameters, GDBusMethodInvocation* invocation) {
  const char* session_path = nullptr;
  GVariant* shortcuts = nullptr;
  const char* parent = nullptr;
  GVariant* options = nullptr;
  g_variant_get(parameters, "(&o@a(sa{sv})&s@a{sv})", &session_path, &shortcuts, &parent, &options);
  const std::string request = stand_in::object_path("request", sender, options, "handle_token");
  g_variant_unref(options);
  auto found = portal.sessions.find(session_path);
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", request.c_str()));
  ++portal.bind_calls;

  GVariantBuilder results;
  // Plasma 5.27 binds nothing here: it opens its shortcut settings and
  // answers with what the session has.
  if (portal.bind_at_creation && found != portal.sessions.end()) {
    g_variant_unref(shortcuts);
    g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&results, "{sv}", "shortcuts", shortcuts_value(found->second));
    return respond_later(portal.connection, request, 0, g_variant_builder_end(&results));
  }
  // Version 1: a session binds its shortcuts once.
  if (found == portal.sessions.end() || found->second.bound || portal.bind_response != 0) {
    g_variant_unref(shortcuts);
    respond_later(portal.connection, request, found == portal.sessions.end() || found->second.bound ? 2 : portal.bind_response,
                  empty_results());
    return;
  }
  Session& session = found->second;
  if (!portal.bind_nothing) bind_in(session, session_path, shortcuts, false);
  g_variant_unref(shortcuts);
  session.bound = true;
  g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&results, "{sv}", "shortcuts", shortcuts_value(session));
  respond_later(portal.connection, request, 0, g_variant_builder_end(&results));
}

void activate_all(const char* signal) {
  for (const auto& [path, session] : portal.sessions) {
    for (const auto& [id, trigger] : session.shortcuts) {
      g_dbus_connection_emit_signal(portal.connection, nullptr, kPortalPath, "org.freedesktop.portal.GlobalShortcuts",
                                    signal,
                                    g_variant_new("(ost@a{sv})", path.c_str(), id.c_str(),
                                                  static_cast<guint64>(g_get_monotonic_time() / 1000),
                                                  empty_results()),
                                    nullptr);
    }
  }
}

void on_call(GDBusConnection*, const char* sender, const char*, const char* interface, const char* method,
             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
  const std::string name(method);
  if (std::string(interface) == "org.freedesktop.portal.GlobalShortcuts") {
    if (name == "CreateSession") return create_session(sender, parameters, invocation);
    if (name == "BindShortcuts") return bind_shortcuts(sender, parameters, invocation);
    // ListShortcuts
    const char* session_path = nullptr;
    GVariant* options = nullptr;
    g_variant_get(parameters, "(&o@a{sv})", &session_path, &options);
    const std::string request = stand_in::object_path("request", sender, options, "handle_token");
    g_variant_unref(options);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", request.c_str()));
    auto found = portal.sessions.find(session_path);
    GVariantBuilder results;
    g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
    if (found != portal.sessions.end()) {
      g_variant_builder_add(&results, "{sv}", "shortcuts", shortcuts_value(found->second));
    }
    return respond_later(portal.connection, request, found == portal.sessions.end() ? 2 : 0, g_variant_builder_end(&results));
  }
  if (name == "Press" || name == "Release") {
    activate_all(name == "Press" ? "Activated" : "Deactivated");
    return g_dbus_method_invocation_return_value(invocation, nullptr);
  }
  if (name == "AnswerBindsWith") {
    g_variant_get(parameters, "(u)", &portal.bind_response);
    return g_dbus_method_invocation_return_value(invocation, nullptr);
  }
  if (name == "KeepTrigger") {
    const char* trigger = nullptr;
    g_variant_get(parameters, "(&s)", &trigger);
    portal.kept_trigger = trigger;
    return g_dbus_method_invocation_return_value(invocation, nullptr);
  }
  if (name == "BindAtCreation" || name == "BindNothing") {
    gboolean on = FALSE;
    g_variant_get(parameters, "(b)", &on);
    (name == "BindAtCreation" ? portal.bind_at_creation : portal.bind_nothing) = on;
    return g_dbus_method_invocation_return_value(invocation, nullptr);
  }
  if (name == "HoldKeys") {
    const char* trigger = nullptr;
    g_variant_get(parameters, "(&s)", &trigger);
    portal.held_keys = trigger;
    return g_dbus_method_invocation_return_value(invocation, nullptr);
  }
  if (name == "ChangeKeys") {
    const char* keys = nullptr;
    g_variant_get(parameters, "(&s)", &keys);
    for (auto& [path, session] : portal.sessions) {
      for (auto& [id, trigger] : session.shortcuts) {
        trigger = keys;
        portal.kept_keys[id] = keys;
      }
      g_dbus_connection_emit_signal(portal.connection, nullptr, kPortalPath, "org.freedesktop.portal.GlobalShortcuts",
                                    "ShortcutsChanged",
                                    g_variant_new("(o@a(sa{sv}))", path.c_str(), shortcuts_value(session)), nullptr);
    }
    return g_dbus_method_invocation_return_value(invocation, nullptr);
  }
  if (name == "BindCalls") return g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", portal.bind_calls));
  if (name == "Binds") {
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("a(sss)"));
    for (const auto& bind : portal.binds) {
      g_variant_builder_add(&list, "(sss)", bind.session.c_str(), bind.id.c_str(), bind.preferred.c_str());
    }
    return g_dbus_method_invocation_return_value(invocation, g_variant_new("(@a(sss))", g_variant_builder_end(&list)));
  }
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("ao"));
  for (const auto& entry : portal.sessions) g_variant_builder_add(&list, "o", entry.first.c_str());
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(@ao)", g_variant_builder_end(&list)));
}

GVariant* on_get_property(GDBusConnection*, const char*, const char*, const char*, const char* property, GError**,
                          gpointer) {
  if (std::string(property) == "version") return g_variant_new_uint32(1);
  return nullptr;
}

const GDBusInterfaceVTable kPortalVTable = {on_call, on_get_property, nullptr, {}};

}  // namespace

int main() {
  GError* error = nullptr;
  portal.connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!portal.connection) {
    std::fprintf(stderr, "stand-in portal: %s\n", error->message);
    return 1;
  }
  portal.node = g_dbus_node_info_new_for_xml(kIntrospection, &error);
  if (!portal.node) {
    std::fprintf(stderr, "stand-in portal: %s\n", error->message);
    return 1;
  }
  g_dbus_connection_register_object(
      portal.connection, kPortalPath,
      g_dbus_node_info_lookup_interface(portal.node, "org.freedesktop.portal.GlobalShortcuts"), &kPortalVTable, nullptr,
      nullptr, nullptr);
  g_dbus_connection_register_object(
      portal.connection, kControlPath,
      g_dbus_node_info_lookup_interface(portal.node, "dev.murmurly.test.StandInPortal"), &kPortalVTable, nullptr,
      nullptr, nullptr);
  stand_in::serve_remote_desktop(portal.connection);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_bus_own_name_on_connection(
      portal.connection, "org.freedesktop.portal.Desktop", G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
      [](GDBusConnection*, const char*, gpointer) {
        std::printf("ready\n");
        std::fflush(stdout);
      },
      [](GDBusConnection*, const char*, gpointer loop_data) {
        std::fprintf(stderr, "stand-in portal: the bus name is taken\n");
        g_main_loop_quit(static_cast<GMainLoop*>(loop_data));
      },
      loop, nullptr);
  g_main_loop_run(loop);
  return 1;
}
