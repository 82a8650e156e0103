// A stand-in for the desktop's panel on the test session's bus: no desktop
// with a tray runs on the test machine. It speaks the interfaces as panels
// and notification daemons do:
//   org.kde.StatusNotifierWatcher   items register, a host is (or is not)
//                                   registered, with the watcher's signals
//   org.freedesktop.Notifications   Notify and the rest, every notification kept
// and, as a panel's tray does, it reads a registered item's properties and
// clicks the entries of its menu (com.canonical.dbusmenu).
//
// Tests steer it through dev.murmurly.test.StandInTray at /dev/murmurly/test/tray:
//   SetHost(b present)          a tray host registers, or goes away
//   Items() -> as               the registered items ("<bus name><object path>")
//   ItemProperty(s name) -> v   a property of the item registered last
//   MenuLabels() -> as          its menu's entries, in order ("-" a separator)
//   Click(s label)              clicks the menu entry with this label
//   Notifications() -> a(ss)    (summary, body) of every notification so far
//
//   murmurly-stand-in-tray [--host]   prints "ready" once it owns its names
#include <gio/gio.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

// This program connects to the session bus, registers three objects that share one pair of
// handlers, claims two bus names and then runs a main loop. Registered items and notifications
// collect in the global tray, and items leave it when their bus name vanishes or registers again.
// Test calls either read that state or make a blocking call to the item registered last, through
// call_item, on which the property and menu helpers build. The connection and the parsed interface
// description have to be in tray before serve is called.
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kNotificationsPath = "/org/freedesktop/Notifications";
constexpr const char* kControlPath = "/dev/murmurly/test/tray";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";

// GDBus checks calls against this text before on_call runs, so the handlers rely on the argument
// types given here. The interface names must match those passed to serve and compared in on_call.
const char* kIntrospection = R"xml(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" name="service" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" name="service" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
    <signal name="StatusNotifierHostUnregistered"/>
  </interface>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" name="app_name" direction="in"/>
      <arg type="u" name="replaces_id" direction="in"/>
      <arg type="s" name="app_icon" direction="in"/>
      <arg type="s" name="summary" direction="in"/>
      <arg type="s" name="body" direction="in"/>
      <arg type="as" name="actions" direction="in"/>
      <arg type="a{sv}" name="hints" direction="in"/>
      <arg type="i" name="expire_timeout" direction="in"/>
      <arg type="u" name="id" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" name="id" direction="in"/></method>
    <method name="GetCapabilities"><arg type="as" name="capabilities" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" name="name" direction="out"/>
      <arg type="s" name="vendor" direction="out"/>
      <arg type="s" name="version" direction="out"/>
      <arg type="s" name="spec_version" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u" name="id"/><arg type="u" name="reason"/></signal>
    <signal name="ActionInvoked"><arg type="u" name="id"/><arg type="s" name="action_key"/></signal>
  </interface>
  <interface name="dev.murmurly.test.StandInTray">
    <method name="SetHost"><arg type="b" name="present" direction="in"/></method>
    <method name="Items"><arg type="as" name="items" direction="out"/></method>
    <method name="ItemProperty">
      <arg type="s" name="name" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    <method name="MenuLabels"><arg type="as" name="labels" direction="out"/></method>
    <method name="Click"><arg type="s" name="label" direction="in"/></method>
    <method name="Notifications"><arg type="a(ss)" name="notifications" direction="out"/></method>
  </interface>
</node>)xml";

// There is at most one item per bus name, because register_item first drops an older one with the
// same name.
struct Item {
  std::string bus_name;
  std::string path;
  // The id of the bus name watch, needed to end the watch when the item is forgotten.
  guint watch = 0;
};

// Items stay in order of registration, so the last element is the one the test calls talk to.
struct Tray {
  GDBusConnection* connection = nullptr;
  GDBusNodeInfo* node = nullptr;
  bool host = false;
  std::vector<Item> items;
  // Entries are only appended, which lets the position of an entry serve as its notification id.
  std::vector<std::pair<std::string, std::string>> notifications;
};

Tray tray;

// Object paths begin with a slash, so no separator is needed: ":1.5" and "/StatusNotifierItem"
// give ":1.5/StatusNotifierItem".
std::string item_text(const Item& item) { return item.bus_name + item.path; }

// A null destination broadcasts the signal. Floating arguments are taken over by the call, and
// null stands for a signal without arguments.
void emit_watcher(const char* signal, GVariant* arguments) {
  g_dbus_connection_emit_signal(tray.connection, nullptr, kWatcherPath, "org.kde.StatusNotifierWatcher", signal,
                                arguments, nullptr);
}

// Used both when a name vanishes and when it registers again. An unknown name changes nothing and
// sends no signal.
void forget_item(const std::string& bus_name) {
  for (auto it = tray.items.begin(); it != tray.items.end(); ++it) {
    if (it->bus_name != bus_name) continue;
    // The text is built before the erase, which destroys the item it is made from.
    const std::string text = item_text(*it);
    // Ends the watch with its item, so it cannot fire later and remove a newer item of the same
    // name.
    g_bus_unwatch_name(it->watch);
    tray.items.erase(it);
    emit_watcher("StatusNotifierItemUnregistered", g_variant_new("(s)", text.c_str()));
    // The erase has invalidated the iterator, so the loop must not go on; with one item per name
    // there is nothing more to find.
    return;
  }
}

// As the watchers of the desktops do: a bus name means its item at the usual
// path; an object path means that object of the caller.
void register_item(const char* sender, const char* service) {
  Item item;
  // If ":1.7" sends "/org/example/Tray", the item is that object on ":1.7". If it sends
  // "org.example.App", the item is /StatusNotifierItem on that name, whoever the sender is.
  if (service[0] == '/') {
    item.bus_name = sender;
    item.path = service;
  } else {
    item.bus_name = service;
    item.path = "/StatusNotifierItem";
  }
  // Registering again replaces the old item, even at another path, and moves it to the end of the
  // list. Listeners see an unregistered signal and then a registered one.
  forget_item(item.bus_name);
  // The handler runs from the main loop when the name loses its owner, and also if the name has no
  // owner to begin with, so such an item is dropped soon after it registers.
  item.watch = g_bus_watch_name_on_connection(
      tray.connection, item.bus_name.c_str(), G_BUS_NAME_WATCHER_FLAGS_NONE, nullptr,
      [](GDBusConnection*, const char* name, gpointer) { forget_item(name); }, nullptr, nullptr);
  tray.items.push_back(item);
  emit_watcher("StatusNotifierItemRegistered", g_variant_new("(s)", item_text(item).c_str()));
}

void set_host(bool present) {
  // Setting the present state again sends no signals, so a host that registers while one is
  // already there goes unannounced.
  if (tray.host == present) return;
  tray.host = present;
  emit_watcher(present ? "StatusNotifierHostRegistered" : "StatusNotifierHostUnregistered", nullptr);
  // Clients that cache properties learn of the change from PropertiesChanged, not from the
  // watcher's own signal, so both are sent. The null in the call below fills the list of
  // invalidated properties with an empty array.
  GVariantBuilder changed;
  g_variant_builder_init(&changed, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&changed, "{sv}", "IsStatusNotifierHostRegistered", g_variant_new_boolean(present));
  g_dbus_connection_emit_signal(tray.connection, nullptr, kWatcherPath, "org.freedesktop.DBus.Properties",
                                "PropertiesChanged",
                                g_variant_new("(sa{sv}as)", "org.kde.StatusNotifierWatcher", &changed, nullptr),
                                nullptr);
}

// A call to the item registered last, answered or failed with its error text.
GVariant* call_item(const char* path, const char* interface, const char* method, GVariant* arguments,
                    const char* reply_type, std::string& error_text) {
  if (tray.items.empty()) {
    // Normally the D-Bus call takes over the floating arguments. Without a call they are sunk and
    // released here, or they would leak.
    if (arguments) g_variant_unref(g_variant_ref_sink(arguments));
    error_text = "no item is registered";
    return nullptr;
  }
  const Item& item = tray.items.back();
  GError* error = nullptr;
  // A null path means the item's own object; menu calls pass the menu's path on the same bus name.
  // The call blocks for up to 5000 milliseconds, and the main loop handles nothing else meanwhile.
  // A reply of another type than reply_type counts as an error.
  GVariant* reply = g_dbus_connection_call_sync(tray.connection, item.bus_name.c_str(), path ? path : item.path.c_str(),
                                                interface, method, arguments,
                                                reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  // The error is set exactly when there is no reply. On success error_text is left untouched.
  if (!reply) {
    error_text = error->message;
    g_error_free(error);
  }
  return reply;
}

// Returns a new reference that the caller owns, or null with error_text filled in.
GVariant* item_property(const char* name, std::string& error_text) {
  GVariant* reply = call_item(nullptr, "org.freedesktop.DBus.Properties", "Get",
                              g_variant_new("(ss)", kItemInterface, name), "(v)", error_text);
  if (!reply) return nullptr;
  GVariant* value = nullptr;
  // Unpacks the variant inside the reply and takes a reference to its content, so the reply can be
  // released right after.
  g_variant_get(reply, "(v)", &value);
  g_variant_unref(reply);
  return value;
}

// The menu's top-level entries as (id, label), from the item's Menu object.
bool menu_entries(std::vector<std::pair<gint32, std::string>>& entries, std::string& menu_path,
                  std::string& error_text) {
  // The menu is a separate object, and the item's Menu property tells where it is.
  GVariant* menu = item_property("Menu", error_text);
  if (!menu) return false;
  // Copied into a string, because the pointer belongs to the variant released on the next line.
  menu_path = g_variant_get_string(menu, nullptr);
  g_variant_unref(menu);
  // An empty list of names asks for all properties. In the call below, 0 is the root entry and -1
  // sets no limit on depth.
  const char* no_names[] = {nullptr};
  GVariant* reply = call_item(menu_path.c_str(), kMenuInterface, "GetLayout",
                              g_variant_new("(ii^as)", 0, -1, no_names), "(u(ia{sv}av))", error_text);
  if (!reply) return false;
  guint32 revision = 0;
  GVariant* root = nullptr;
  g_variant_get(reply, "(u@(ia{sv}av))", &revision, &root);
  // An entry is a tuple of id, properties and children, so index 2 is the list of the root's
  // children.
  GVariant* children = g_variant_get_child_value(root, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    // The children sit in an array of variants, so each one has to be unwrapped before its tuple
    // can be read.
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    gint32 id = 0;
    GVariant* properties = nullptr;
    GVariant* grandchildren = nullptr;
    g_variant_get(child, "(i@a{sv}@av)", &id, &properties, &grandchildren);
    // The lookups leave these defaults in place when a key is missing, so an entry without a label
    // gets an empty one.
    const char* label = "";
    const char* type = "";
    g_variant_lookup(properties, "label", "&s", &label);
    g_variant_lookup(properties, "type", "&s", &type);
    // An entry 3 of type separator becomes (3, "-"), and an entry 4 labelled "Quit" becomes (4,
    // "Quit"). The text is copied here, while the properties it points into are still held.
    entries.emplace_back(id, std::strcmp(type, "separator") == 0 ? "-" : label);
    g_variant_unref(grandchildren);
    g_variant_unref(properties);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(reply);
  return true;
}

// Answering finishes the invocation, so callers return straight after this and send no second
// reply.
void fail_call(GDBusMethodInvocation* invocation, const std::string& text) {
  g_dbus_method_invocation_return_dbus_error(invocation, "dev.murmurly.test.Failed", text.c_str());
}

// Methods that need no menu are answered first. What is left is MenuLabels and Click, which both
// fetch the menu afresh.
void on_control_call(const std::string& method, GVariant* parameters, GDBusMethodInvocation* invocation) {
  std::string error;
  if (method == "SetHost") {
    // The "b" format writes a gboolean, which is an int, so a C++ bool would be too small to
    // receive it.
    gboolean present = FALSE;
    g_variant_get(parameters, "(b)", &present);
    set_host(present);
    return g_dbus_method_invocation_return_value(invocation, nullptr);
  }
  if (method == "Items") {
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
    // An empty list is a valid answer here, unlike the calls that need an item and fail without
    // one.
    for (const auto& item : tray.items) g_variant_builder_add(&list, "s", item_text(item).c_str());
    return g_dbus_method_invocation_return_value(invocation, g_variant_new("(as)", &list));
  }
  if (method == "ItemProperty") {
    const char* name = nullptr;
    g_variant_get(parameters, "(&s)", &name);
    GVariant* value = item_property(name, error);
    // The error text comes from call_item: either that no item is registered or what the item's
    // own reply said.
    if (!value) return fail_call(invocation, error);
    return g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
  }
  if (method == "Notifications") {
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("a(ss)"));
    for (const auto& [summary, body] : tray.notifications)
      g_variant_builder_add(&list, "(ss)", summary.c_str(), body.c_str());
    return g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ss))", &list));
  }
  std::vector<std::pair<gint32, std::string>> entries;
  std::string menu_path;
  // Both remaining methods fail here if there is no item, or if its Menu property or its layout
  // cannot be read.
  if (!menu_entries(entries, menu_path, error)) return fail_call(invocation, error);
  if (method == "MenuLabels") {
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
    for (const auto& [id, label] : entries) g_variant_builder_add(&list, "s", label.c_str());
    return g_dbus_method_invocation_return_value(invocation, g_variant_new("(as)", &list));
  }
  // Click: as a tray does when the user chooses an entry.
  const char* wanted = nullptr;
  g_variant_get(parameters, "(&s)", &wanted);
  for (const auto& [id, label] : entries) {
    // The first entry with the label is clicked, so a later duplicate cannot be reached.
    if (label != wanted) continue;
    // The id comes from the layout just read. The data value and the timestamp are plain zeros,
    // and a null reply type accepts whatever the item returns.
    GVariant* reply = call_item(menu_path.c_str(), kMenuInterface, "Event",
                                g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr, error);
    // The test gets its answer after the item has replied to the event, so a click that fails or
    // times out is reported as an error.
    if (!reply) return fail_call(invocation, error);
    g_variant_unref(reply);
    return g_dbus_method_invocation_return_value(invocation, nullptr);
  }
  fail_call(invocation, std::string("no menu entry ") + wanted);
}

// Serves the three objects, so it picks by interface first and then by method.
void on_call(GDBusConnection*, const char* sender, const char*, const char* interface, const char* method,
             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
  const std::string name(method);
  if (std::strcmp(interface, "org.kde.StatusNotifierWatcher") == 0) {
    const char* service = nullptr;
    // Both watcher methods take a single string, so one unpacking serves them.
    g_variant_get(parameters, "(&s)", &service);
    if (name == "RegisterStatusNotifierItem") register_item(sender, service);
    // The host's name is not kept or watched, so the host counts as present until a test calls
    // SetHost with false.
    if (name == "RegisterStatusNotifierHost") set_host(true);
    return g_dbus_method_invocation_return_value(invocation, nullptr);
  }
  if (std::strcmp(interface, "org.freedesktop.Notifications") == 0) {
    if (name == "Notify") {
      const char *app, *icon, *summary, *body;
      guint32 replaces = 0;
      // The null pointers skip the actions, hints and timeout, so no references to them have to be
      // released.
      g_variant_get(parameters, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &summary, &body, nullptr, nullptr,
                    nullptr);
      // The borrowed strings are copied into the list, where they outlive the call.
      tray.notifications.emplace_back(summary, body);
      // The id is the count after adding: the first notification gets 1, the second 2, so 0 is not
      // handed out.
      const auto id = static_cast<guint32>(tray.notifications.size());
      return g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
    }
    if (name == "GetCapabilities") {
      // The "^as" format reads a C array of strings up to the terminating null.
      const char* capabilities[] = {"body", nullptr};
      return g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", capabilities));
    }
    if (name == "GetServerInformation") {
      return g_dbus_method_invocation_return_value(invocation,
                                                   g_variant_new("(ssss)", "stand-in", "murmurly tests", "1", "1.2"));
    }
    return g_dbus_method_invocation_return_value(invocation, nullptr);  // CloseNotification
  }
  // Neither of the two desktop interfaces matched, so the call belongs to the test interface.
  on_control_call(name, parameters, invocation);
}

GVariant* on_get_property(GDBusConnection*, const char*, const char*, const char*, const char* property, GError**,
                          gpointer) {
  const std::string name(property);
  if (name == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(tray.host);
  if (name == "ProtocolVersion") return g_variant_new_int32(0);
  // RegisteredStatusNotifierItems is the one declared property left, and it gives the same texts
  // as Items.
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
  for (const auto& item : tray.items) g_variant_builder_add(&list, "s", item_text(item).c_str());
  return g_variant_builder_end(&list);
}

// One table is enough for the three objects, because on_call tells them apart by interface and
// only the watcher has properties.
const GDBusInterfaceVTable kVTable = {on_call, on_get_property, nullptr, {}};

void serve(const char* path, const char* interface) {
  g_dbus_connection_register_object(tray.connection, path, g_dbus_node_info_lookup_interface(tray.node, interface),
                                    &kVTable, nullptr, nullptr, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  // Set directly and not through set_host, which would emit signals on a connection that does not
  // exist yet. Only the first argument is looked at.
  tray.host = argc > 1 && std::strcmp(argv[1], "--host") == 0;
  GError* error = nullptr;
  tray.connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!tray.connection) {
    std::fprintf(stderr, "stand-in tray: %s\n", error->message);
    return 1;
  }
  tray.node = g_dbus_node_info_new_for_xml(kIntrospection, &error);
  if (!tray.node) {
    std::fprintf(stderr, "stand-in tray: %s\n", error->message);
    return 1;
  }
  // The objects are registered before the names are claimed, so a client that sees a name appear
  // finds its object in place.
  serve(kWatcherPath, "org.kde.StatusNotifierWatcher");
  serve(kNotificationsPath, "org.freedesktop.Notifications");
  serve(kControlPath, "dev.murmurly.test.StandInTray");

  // Ready once both names are ours: the watcher's, then the notifications'.
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  // Passed to the callbacks by pointer. It lives in main's frame, which lasts as long as the loop
  // runs.
  struct Names {
    GMainLoop* loop;
    int owned = 0;
  } names{loop};
  // Runs once per name: the first brings the count to 1 and returns, the second brings it to 2 and
  // prints. The lambda captures nothing, as a C callback requires, and gets its state through
  // data.
  auto acquired = [](GDBusConnection*, const char*, gpointer data) {
    if (++static_cast<Names*>(data)->owned < 2) return;
    std::printf("ready\n");
    // Output to a pipe is buffered and the program keeps running, so without the flush a waiting
    // test would not see the line.
    std::fflush(stdout);
  };
  // The names are requested without queueing, so one that is already taken is reported here at
  // once instead of being waited for.
  auto lost = [](GDBusConnection*, const char* name, gpointer data) {
    std::fprintf(stderr, "stand-in tray: the bus name %s is taken\n", name);
    g_main_loop_quit(static_cast<Names*>(data)->loop);
  };
  for (const char* name : {"org.kde.StatusNotifierWatcher", "org.freedesktop.Notifications"})
    g_bus_own_name_on_connection(tray.connection, name, G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE, acquired, lost, &names,
                                 nullptr);
  // Within this code only a lost name ends the loop, so getting past it means failure and the exit
  // code is 1.
  g_main_loop_run(loop);
  return 1;
}
