// A stand-in for the desktop portal's global shortcuts (interface
// org.freedesktop.portal.GlobalShortcuts, version 1) on a private session bus,
// for the tests: no desktop that offers the portal runs on the test machine.
// It speaks the interface as desktops do: CreateSession and BindShortcuts
// answer through Response signals of request objects, a session binds its
// shortcuts once, sessions close, and Activated / Deactivated report the
// shortcuts' keys.
//
// Tests steer it through dev.murmurly.test.StandInPortal at
// /dev/murmurly/test/portal:
//   Press() / Release()          every bound shortcut of every open session
//                                is activated / deactivated
//   AnswerBindsWith(u response)  0 grants, 1 is the user cancelling, 2 refuses
//   KeepTrigger(s description)   the desktop binds keys of its own choosing,
//                                described thus ("" binds the preferred one)
//   Binds() -> a(ss)             (session, preferred trigger) of every bind so far
//   OpenSessions() -> ao
//
//   murmurly-stand-in-portal     prints "ready" once it owns its bus name
#include <gio/gio.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kControlPath = "/dev/murmurly/test/portal";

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
    <method name="Binds"><arg type="a(ss)" name="binds" direction="out"/></method>
    <method name="OpenSessions"><arg type="ao" name="sessions" direction="out"/></method>
  </interface>
</node>)xml";

struct Session {
  guint registration = 0;
  bool bound = false;
  std::vector<std::pair<std::string, std::string>> shortcuts;  // id, trigger description
};

struct Portal {
  GDBusConnection* connection = nullptr;
  GDBusNodeInfo* node = nullptr;
  std::map<std::string, Session> sessions;
  std::vector<std::pair<std::string, std::string>> binds;
  guint32 bind_response = 0;
  std::string kept_trigger;
};

Portal portal;

// The unique name of the caller without ":" and with "." as "_".
std::string sender_part(const char* sender) {
  std::string part = sender && sender[0] == ':' ? sender + 1 : (sender ? sender : "");
  for (char& c : part) {
    if (c == '.') c = '_';
  }
  return part;
}

std::string token_of(GVariant* options, const char* key, const char* fallback) {
  const char* token = nullptr;
  if (options && g_variant_lookup(options, key, "&s", &token) && token) return token;
  static int counter = 0;
  return std::string(fallback) + std::to_string(++counter);
}

// Answers as desktops do: the call returns the request's path at once, and
// its Response follows once the main loop runs again.
void respond_later(const std::string& path, guint32 response, GVariant* results) {
  struct Later {
    std::string path;
    guint32 response;
    GVariant* results;
  };
  auto* later = new Later{path, response, g_variant_ref_sink(results)};
  g_idle_add(
      [](gpointer data) -> gboolean {
        auto* l = static_cast<Later*>(data);
        g_dbus_connection_emit_signal(portal.connection, nullptr, l->path.c_str(), "org.freedesktop.portal.Request",
                                      "Response", g_variant_new("(u@a{sv})", l->response, l->results), nullptr);
        g_variant_unref(l->results);
        delete l;
        return G_SOURCE_REMOVE;
      },
      later);
}

GVariant* empty_results() { return g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0); }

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

void create_session(const char* sender, GVariant* parameters, GDBusMethodInvocation* invocation) {
  GVariant* options = nullptr;
  g_variant_get(parameters, "(@a{sv})", &options);
  const std::string who = sender_part(sender);
  const std::string request = std::string(kPortalPath) + "/request/" + who + "/" +
                              token_of(options, "handle_token", "request");
  const std::string session = std::string(kPortalPath) + "/session/" + who + "/" +
                              token_of(options, "session_handle_token", "session");
  g_variant_unref(options);
  Session entry;
  entry.registration = g_dbus_connection_register_object(
      portal.connection, session.c_str(), g_dbus_node_info_lookup_interface(portal.node, "org.freedesktop.portal.Session"),
      &kSessionVTable, nullptr, nullptr, nullptr);
  portal.sessions[session] = entry;
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", request.c_str()));
  GVariantBuilder results;
  g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
  // Desktops give the session's handle as a string.
  g_variant_builder_add(&results, "{sv}", "session_handle", g_variant_new_string(session.c_str()));
  respond_later(request, 0, g_variant_builder_end(&results));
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
  const std::string request = std::string(kPortalPath) + "/request/" + sender_part(sender) + "/" +
                              token_of(options, "handle_token", "request");
  g_variant_unref(options);
  auto found = portal.sessions.find(session_path);
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", request.c_str()));

  // Version 1: a session binds its shortcuts once.
  if (found == portal.sessions.end() || found->second.bound || portal.bind_response != 0) {
    g_variant_unref(shortcuts);
    respond_later(request, found == portal.sessions.end() || found->second.bound ? 2 : portal.bind_response,
                  empty_results());
    return;
  }
  Session& session = found->second;
  GVariantIter iter;
  g_variant_iter_init(&iter, shortcuts);
  const char* id = nullptr;
  GVariant* properties = nullptr;
  while (g_variant_iter_next(&iter, "(&s@a{sv})", &id, &properties)) {
    const char* preferred = "";
    g_variant_lookup(properties, "preferred_trigger", "&s", &preferred);
    portal.binds.emplace_back(session_path, preferred);
    session.shortcuts.emplace_back(id, portal.kept_trigger.empty() ? preferred : portal.kept_trigger);
    g_variant_unref(properties);
  }
  g_variant_unref(shortcuts);
  session.bound = true;
  GVariantBuilder results;
  g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&results, "{sv}", "shortcuts", shortcuts_value(session));
  respond_later(request, 0, g_variant_builder_end(&results));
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
    const std::string request = std::string(kPortalPath) + "/request/" + sender_part(sender) + "/" +
                                token_of(options, "handle_token", "request");
    g_variant_unref(options);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", request.c_str()));
    auto found = portal.sessions.find(session_path);
    GVariantBuilder results;
    g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
    if (found != portal.sessions.end()) {
      g_variant_builder_add(&results, "{sv}", "shortcuts", shortcuts_value(found->second));
    }
    return respond_later(request, found == portal.sessions.end() ? 2 : 0, g_variant_builder_end(&results));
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
  if (name == "Binds") {
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("a(ss)"));
    for (const auto& [session, trigger] : portal.binds) {
      g_variant_builder_add(&list, "(ss)", session.c_str(), trigger.c_str());
    }
    return g_dbus_method_invocation_return_value(invocation, g_variant_new("(@a(ss))", g_variant_builder_end(&list)));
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
