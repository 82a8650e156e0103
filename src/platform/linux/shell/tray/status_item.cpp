/*
 * Exports two objects on a bus connection, the tray icon and its menu, and answers the calls and
 * property reads made on them from the current dictation state. open registers both objects, then
 * asks for a bus name and watches for the watcher; the item is announced once the name is owned
 * and a watcher is there, in whichever order the two come. set_state stores a new state and sends
 * signals, so that hosts can read the values again. Clicks leave through the handlers. The GDBus
 * callbacks hold a bare pointer to the item, so the destructor has to detach them.
 */
#include "platform/linux/shell/tray/status_item.h"

#include <unistd.h>

#include <array>
#include <utility>

#include <fmt/format.h>

namespace murmurly::platform::gtk {
namespace {

// Registration hands the watcher a bus name without a path, so the item has to sit at this fixed
// one.
constexpr const char* kItemPath = "/StatusNotifierItem";
// Hosts learn this path from the item's Menu property, so the registration and the property must
// use the same constant.
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
// Serves as the bus name to watch and call, and also as the interface name in calls and in the
// signal subscription.
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

// GDBus checks incoming calls against this description and turns away unknown methods, unknown
// properties and wrong argument types before a handler runs. The handlers therefore unpack their
// parameters without checking types, and the menu's two end in a branch for the one name left. A
// method or property added here needs its answer there too.
const char* kIntrospection = R"xml(
<node>
  <interface name="org.kde.StatusNotifierItem">
    <method name="ContextMenu"><arg type="i" name="x" direction="in"/><arg type="i" name="y" direction="in"/></method>
    <method name="Activate"><arg type="i" name="x" direction="in"/><arg type="i" name="y" direction="in"/></method>
    <method name="SecondaryActivate"><arg type="i" name="x" direction="in"/><arg type="i" name="y" direction="in"/></method>
    <method name="Scroll"><arg type="i" name="delta" direction="in"/><arg type="s" name="orientation" direction="in"/></method>
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg type="s" name="status"/></signal>
  </interface>
  <interface name="com.canonical.dbusmenu">
    <method name="GetLayout">
      <arg type="i" name="parentId" direction="in"/>
      <arg type="i" name="recursionDepth" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="u" name="revision" direction="out"/>
      <arg type="(ia{sv}av)" name="layout" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg type="ai" name="ids" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="a(ia{sv})" name="properties" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg type="i" name="id" direction="in"/>
      <arg type="s" name="name" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    <method name="Event">
      <arg type="i" name="id" direction="in"/>
      <arg type="s" name="eventId" direction="in"/>
      <arg type="v" name="data" direction="in"/>
      <arg type="u" name="timestamp" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg type="a(isvu)" name="events" direction="in"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg type="i" name="id" direction="in"/>
      <arg type="b" name="needUpdate" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg type="ai" name="ids" direction="in"/>
      <arg type="ai" name="updatesNeeded" direction="out"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <signal name="ItemsPropertiesUpdated">
      <arg type="a(ia{sv})" name="updatedProps"/>
      <arg type="a(ias)" name="removedProps"/>
    </signal>
    <signal name="LayoutUpdated"><arg type="u" name="revision"/><arg type="i" name="parent"/></signal>
    <signal name="ItemActivationRequested"><arg type="i" name="id"/><arg type="u" name="timestamp"/></signal>
  </interface>
</node>)xml";

// The result belongs to the static node, so callers must not free it. It is null if the XML does
// not parse or has no interface of that name; a failed parse is kept as well and not tried again.
GDBusInterfaceInfo* interface_info(const char* name) {
  // Parsed once: the description is a constant of the program.
  static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  return node ? g_dbus_node_info_lookup_interface(node, name) : nullptr;
}

// The menu's entries, by id; 0 is the menu itself.
constexpr int kToggle = 1;
constexpr int kOpen = 2;
constexpr int kSeparator = 3;
// on_menu_call takes the ids from kToggle to kQuit as one unbroken range, so a new entry needs an
// id inside it or a changed check there, and a place in both arrays below.
constexpr int kQuit = 4;
// The children of 0 in menu_layout, from top to bottom.
constexpr std::array kMenuEntries = {kToggle, kOpen, kSeparator, kQuit};
// GetGroupProperties answers from this list, so the menu's own id has to be in it.
constexpr std::array kEveryId = {0, kToggle, kOpen, kSeparator, kQuit};

// The element type has to be given because there is no child to infer it from. The result is
// floating, and whatever it is put into takes it over.
GVariant* empty_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

}  // namespace

// Only the spans are moved in, not the bytes under them, so the image data must outlive the item.
// The process id keeps running instances apart: process 4321 asks for
// org.kde.StatusNotifierItem-4321-1. The item takes its own reference to the connection, which the
// destructor still needs.
StatusItem::StatusItem(GDBusConnection* connection, Handlers handlers,
                       std::vector<std::span<const unsigned char>> icon_images)
    : connection_(GObjectPtr<GDBusConnection>(G_DBUS_CONNECTION(g_object_ref(connection)))),
      handlers_(std::move(handlers)),
      icon_images_(std::move(icon_images)),
      bus_name_(fmt::format("org.kde.StatusNotifierItem-{}-1", ::getpid())),
      cancellable_(adopt(g_cancellable_new())) {}

// Each step stores its id in the item, so on an early return the destructor undoes just the steps
// that were taken. The callbacks keep the item's heap address, which stays the same when the
// returned unique_ptr is moved. The objects are registered before the name is requested, so
// whoever learns the name finds them in place.
Result<std::unique_ptr<StatusItem>> StatusItem::open(GDBusConnection* connection, Handlers handlers,
                                                     std::vector<std::span<const unsigned char>> icon_images) {
  auto* item_info = interface_info(kItemInterface);
  auto* menu_info = interface_info(kMenuInterface);
  if (!item_info || !menu_info) return fail("the tray icon's bus interfaces do not parse");
  std::unique_ptr<StatusItem> item(new StatusItem(connection, std::move(handlers), std::move(icon_images)));
  // The null entry is the property setter, which is not needed as the description makes every
  // property read-only.
  static const GDBusInterfaceVTable item_vtable = {&StatusItem::on_item_call, &StatusItem::on_item_property, nullptr, {}};
  static const GDBusInterfaceVTable menu_vtable = {&StatusItem::on_menu_call, &StatusItem::on_menu_property, nullptr, {}};
  // One error slot serves both registrations, because the second runs only if the first succeeded
  // and left it null.
  GError* raw_error = nullptr;
  item->item_registration_ =
      g_dbus_connection_register_object(connection, kItemPath, item_info, &item_vtable, item.get(), nullptr, &raw_error);
  if (item->item_registration_ != 0)
    item->menu_registration_ = g_dbus_connection_register_object(connection, kMenuPath, menu_info, &menu_vtable,
                                                                 item.get(), nullptr, &raw_error);
  GErrorPtr error(raw_error);
  // This catches both failures: the menu's id stays 0 as well when the item itself could not be
  // registered.
  if (item->menu_registration_ == 0)
    return fail(fmt::format("cannot offer the tray icon: {}", error ? error->message : "unknown error"));

  // The watcher learns of the item by its name, once that is ours.
  item->name_id_ = g_bus_own_name_on_connection(
      connection, item->bus_name_.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
      [](GDBusConnection*, const char*, gpointer self) {
        auto* owner = static_cast<StatusItem*>(self);
        // The name may be ours before or after the watcher is seen, so this side sets its flag and
        // makes its own attempt.
        owner->name_owned_ = true;
        owner->register_with_watcher();
      },
      nullptr, item.get(), nullptr);
  // GDBus calls one of the two callbacks after this even if no watcher is running, so the starting
  // situation is reported like a later change.
  item->watch_id_ = g_bus_watch_name_on_connection(
      connection, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
      [](GDBusConnection*, const char*, const char* owner, gpointer self) {
        static_cast<StatusItem*>(self)->watcher_appeared(owner);
      },
      [](GDBusConnection*, const char*, gpointer self) { static_cast<StatusItem*>(self)->watcher_vanished(); },
      item.get(), nullptr);
  return item;
}

// Cancelling comes first: a property read still under way then ends with a cancelled error, and
// its callback returns without touching the item. An id of 0 marks a step that open never reached
// or that was already undone, and is skipped.
StatusItem::~StatusItem() {
  g_cancellable_cancel(cancellable_.get());
  if (host_signals_) g_dbus_connection_signal_unsubscribe(connection_.get(), host_signals_);
  if (watch_id_) g_bus_unwatch_name(watch_id_);
  if (name_id_) g_bus_unown_name(name_id_);
  if (menu_registration_) g_dbus_connection_unregister_object(connection_.get(), menu_registration_);
  if (item_registration_) g_dbus_connection_unregister_object(connection_.get(), item_registration_);
}

// Setting the current state again sends nothing. NewIcon and NewToolTip carry no values; a host
// that hears them reads IconPixmap and ToolTip afresh through on_item_property, which uses the
// state stored here.
void StatusItem::set_state(std::string_view state) {
  if (state == state_) return;
  const bool was_recording = state_ == "recording";
  state_ = std::string(state);
  for (const char* signal : {"NewIcon", "NewToolTip"})
    g_dbus_connection_emit_signal(connection_.get(), nullptr, kItemPath, kItemInterface, signal, nullptr, nullptr);
  // The menu differs only between recording and all other states. From idle to transcribing both
  // sides are false and the menu is left alone. From idle to recording, as the first change, the
  // revision goes from 1 to 2 and both menu signals go out.
  if (was_recording == (state_ == "recording")) return;
  // The first entry says Start or Stop.
  ++menu_revision_;
  GVariantBuilder updated;
  g_variant_builder_init(&updated, G_VARIANT_TYPE("a(ia{sv})"));
  // menu_entry reads state_, so the new state must already be stored for the entry to carry the
  // new label.
  g_variant_builder_add_value(&updated, menu_entry(kToggle));
  // The null stands for an empty second array: no property was removed.
  g_dbus_connection_emit_signal(connection_.get(), nullptr, kMenuPath, kMenuInterface, "ItemsPropertiesUpdated",
                                g_variant_new("(a(ia{sv})a(ias))", &updated, nullptr), nullptr);
  // The 0 names the whole menu as the part that changed. GetLayout returns the same revision
  // number, so a reader can tell whether its copy is current.
  g_dbus_connection_emit_signal(connection_.get(), nullptr, kMenuPath, kMenuInterface, "LayoutUpdated",
                                g_variant_new("(ui)", menu_revision_, 0), nullptr);
}

// The item

GVariant* StatusItem::pixmaps_value() const {
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
  // The PNGs are decoded and the badge is drawn again on each read, for the state of that moment.
  // Pictures that cannot be used are left out, so the list can be shorter than icon_images_ or
  // empty.
  for (const auto& pixmap : tray_pixmaps(icon_images_, state_)) {
    // This copies the bytes, which is needed because the pixmaps are gone once the loop ends.
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, pixmap.argb.data(), pixmap.argb.size(), 1);
    g_variant_builder_add(&list, "(ii@ay)", pixmap.width, pixmap.height, bytes);
  }
  return g_variant_builder_end(&list);
}

// Only the last part follows the state: Listening while recording, Ready when idle.
GVariant* StatusItem::tooltip_value() const {
  return g_variant_new("(s@a(iiay)ss)", "", empty_pixmaps(), "Murmurly", tray_state_text(state_));
}

// The empty reply fits all four methods, since none has an out argument, and it goes first so that
// the caller does not wait for a handler's work. ContextMenu and Scroll are acknowledged and have
// no further effect. A handler that was not set is skipped.
void StatusItem::on_item_call(GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant*,
                              GDBusMethodInvocation* invocation, gpointer self) {
  auto* item = static_cast<StatusItem*>(self);
  const std::string_view name(method);
  g_dbus_method_invocation_return_value(invocation, nullptr);
  // A click on the icon opens the window, a middle click starts or stops a
  // dictation; the menu comes from the menu object, not from ContextMenu.
  if (name == "Activate" && item->handlers_.open_window) item->handlers_.open_window();
  if (name == "SecondaryActivate" && item->handlers_.toggle_dictation) item->handlers_.toggle_dictation();
}

// GDBus takes over the floating value returned here. A null return has to come with the error
// filled in, as the last lines do.
GVariant* StatusItem::on_item_property(GDBusConnection*, const char*, const char*, const char*, const char* property,
                                       GError** error, gpointer self) {
  auto* item = static_cast<StatusItem*>(self);
  const std::string_view name(property);
  if (name == "Category") return g_variant_new_string("ApplicationStatus");
  if (name == "Id") return g_variant_new_string("dev.murmurly.app");
  if (name == "Title") return g_variant_new_string("Murmurly");
  if (name == "Status") return g_variant_new_string("Active");
  if (name == "WindowId") return g_variant_new_int32(0);
  if (name == "IconPixmap") return item->pixmaps_value();
  if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") return empty_pixmaps();
  if (name == "ToolTip") return item->tooltip_value();
  // Tells hosts that the item is more than a menu, so a click may be sent as Activate and reach
  // on_item_call.
  if (name == "ItemIsMenu") return g_variant_new_boolean(FALSE);
  if (name == "Menu") return g_variant_new_object_path(kMenuPath);
  if (name == "IconThemePath" || name == "IconName" || name == "OverlayIconName" || name == "AttentionIconName" ||
      name == "AttentionMovieName")
    return g_variant_new_string("");
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
  return nullptr;
}

// The menu

GVariant* StatusItem::menu_entry(int id) const {
  // The layout, both property methods and the update signal all take an entry's properties from
  // here, so they agree with each other. The result is a floating pair of id and dictionary, which
  // the caller must hand on or sink and release.
  GVariantBuilder properties;
  g_variant_builder_init(&properties, G_VARIANT_TYPE_VARDICT);
  auto label = [&](const char* text) { g_variant_builder_add(&properties, "{sv}", "label", g_variant_new_string(text)); };
  switch (id) {
    case 0: g_variant_builder_add(&properties, "{sv}", "children-display", g_variant_new_string("submenu")); break;
    // Only the label changes with the state; the id stays the same, and a click runs
    // toggle_dictation in both cases.
    case kToggle: label(state_ == "recording" ? "Stop dictation" : "Start dictation"); break;
    case kOpen: label("Open Murmurly"); break;
    case kSeparator: g_variant_builder_add(&properties, "{sv}", "type", g_variant_new_string("separator")); break;
    case kQuit: label("Quit"); break;
    // An unknown id gets an empty dictionary, so GetProperty finds nothing in it and answers with
    // its error.
    default: break;
  }
  return g_variant_new("(ia{sv})", id, &properties);
}

// Builds the triple of id, properties and children for one entry. Only 0 has children; for another
// id the list stays empty. An id that does not exist is not noticed here, so on_menu_call checks
// it beforehand.
GVariant* StatusItem::menu_layout(int parent) const {
  GVariantBuilder children;
  g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
  if (parent == 0) {
    for (int id : kMenuEntries) {
      GVariant* entry = menu_entry(id);
      // This returns a full reference and the @ below takes another, so ours has to be released
      // after use.
      GVariant* props = g_variant_get_child_value(entry, 1);
      GVariant* child = g_variant_new("(i@a{sv}@av)", id, props, g_variant_new_array(G_VARIANT_TYPE_VARIANT, nullptr, 0));
      // The builder takes over the floating child and wraps it in a variant, as the type av asks.
      g_variant_builder_add(&children, "v", child);
      g_variant_unref(props);
      // Nothing took over entry, so it is still floating. Sinking turns that into an ordinary
      // reference, which the unref then releases.
      g_variant_unref(g_variant_ref_sink(entry));
    }
  }
  GVariant* self = menu_entry(parent);
  GVariant* props = g_variant_get_child_value(self, 1);
  // This also ends the children builder, which must not be used afterwards.
  GVariant* layout = g_variant_new("(i@a{sv}av)", parent, props, &children);
  g_variant_unref(props);
  g_variant_unref(g_variant_ref_sink(self));
  return layout;
}

// Copies the handler to the heap and runs it later from the main loop. EventGroup depends on the
// delay, as it calls this before it has answered. The copy needs no StatusItem, so it stays valid
// if the item is destroyed in between. The separator, the menu itself and unknown ids leave the
// function empty, and the callback then does nothing.
void StatusItem::menu_clicked(int id) {
  // After the answer has gone: Quit must not leave the tray without one.
  auto* action = new std::function<void()>;
  if (id == kToggle) *action = handlers_.toggle_dictation;
  if (id == kOpen) *action = handlers_.open_window;
  if (id == kQuit) *action = handlers_.quit;
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* run = static_cast<std::function<void()>*>(data);
        if (*run) (*run)();
        // The source runs once; its removal calls the function below, which frees the action.
        return G_SOURCE_REMOVE;
      },
      action, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Each branch has to answer the invocation exactly once and then return, because whatever falls
// through to the end gets the reply for AboutToShowGroup.
void StatusItem::on_menu_call(GDBusConnection*, const char*, const char*, const char*, const char* method,
                              GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
  auto* item = static_cast<StatusItem*>(self);
  const std::string_view name(method);
  // Accepts the menu's 0 and the entries 1 to 4; -1 or 5 is refused.
  auto known = [](int id) { return id == 0 || (id >= kToggle && id <= kQuit); };
  if (name == "GetLayout") {
    gint32 parent = 0;
    // A null skips that value, so only the parent is read.
    g_variant_get(parameters, "(ii@as)", &parent, nullptr, nullptr);
    if (!known(parent))
      return g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "no entry %d",
                                                   parent);
    return g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(u@(ia{sv}av))", item->menu_revision_, item->menu_layout(parent)));
  }
  if (name == "GetGroupProperties") {
    GVariant* ids = nullptr;
    g_variant_get(parameters, "(@ai@as)", &ids, nullptr);
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("a(ia{sv})"));
    const gsize count = g_variant_n_children(ids);
    // Walks the existing ids instead of the requested ones, so an unknown id is passed over and a
    // repeated one is answered once. A request for 3, 1, 1 and 9 gets entries 1 and 3, in that
    // order; an empty request gets all five.
    for (int id : kEveryId) {
      bool wanted = count == 0;
      for (gsize i = 0; i < count && !wanted; ++i) {
        gint32 asked = 0;
        g_variant_get_child(ids, i, "i", &asked);
        wanted = asked == id;
      }
      if (wanted) g_variant_builder_add_value(&list, item->menu_entry(id));
    }
    g_variant_unref(ids);
    return g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ia{sv}))", &list));
  }
  if (name == "GetProperty") {
    gint32 id = 0;
    const char* property = nullptr;
    // The & borrows the string from parameters, so it must not be freed.
    g_variant_get(parameters, "(i&s)", &id, &property);
    GVariant* entry = item->menu_entry(id);
    GVariant* props = g_variant_get_child_value(entry, 1);
    GVariant* value = g_variant_lookup_value(props, property, nullptr);
    g_variant_unref(props);
    g_variant_unref(g_variant_ref_sink(entry));
    if (!value)
      return g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                                   "no property %s", property);
    return g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
  }
  if (name == "Event") {
    gint32 id = 0;
    const char* event = nullptr;
    g_variant_get(parameters, "(i&svu)", &id, &event, nullptr, nullptr);
    // The answer is the same for every event and id; only a click leads to anything more.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (std::string_view(event) == "clicked") item->menu_clicked(id);
    return;
  }
  if (name == "EventGroup") {
    GVariantIter* events = nullptr;
    g_variant_get(parameters, "(a(isvu))", &events);
    gint32 id = 0;
    const char* event = nullptr;
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    // Unknown ids are collected for the reply while the others are still handled: clicks on 1 and
    // 9 toggle the dictation and return 9. The event string is borrowed and must not be freed.
    while (g_variant_iter_next(events, "(i&svu)", &id, &event, nullptr, nullptr)) {
      if (!known(id)) g_variant_builder_add(&errors, "i", id);
      else if (std::string_view(event) == "clicked") item->menu_clicked(id);
    }
    g_variant_iter_free(events);
    return g_dbus_method_invocation_return_value(invocation, g_variant_new("(ai)", &errors));
  }
  // False, because set_state signals a changed label at once and a menu about to open has nothing
  // left to fetch.
  if (name == "AboutToShow") return g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
  // AboutToShowGroup: nothing ever needs an update first.
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                                                                  g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
}

GVariant* StatusItem::on_menu_property(GDBusConnection*, const char*, const char*, const char*, const char* property,
                                       GError**, gpointer) {
  const std::string_view name(property);
  if (name == "Version") return g_variant_new_uint32(3);
  if (name == "TextDirection") return g_variant_new_string("ltr");
  if (name == "Status") return g_variant_new_string("normal");
  return g_variant_new_array(G_VARIANT_TYPE_STRING, nullptr, 0);  // IconThemePath
}

// The watcher

void StatusItem::watcher_appeared(const char* owner) {
  watcher_owner_ = owner;
  // An earlier subscription has to go first: its id is about to be overwritten, and with two in
  // place each signal would be handled twice.
  if (host_signals_) g_dbus_connection_signal_unsubscribe(connection_.get(), host_signals_);
  // Either of the host signals: the property tells whether any host is left.
  host_signals_ = g_dbus_connection_signal_subscribe(
      connection_.get(), owner, kWatcherName, nullptr, kWatcherPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const char*, const char*, const char*, const char* signal, GVariant*, gpointer self) {
        // The subscription names no signal, so everything the watcher emits from this interface
        // arrives here and the rest is ignored.
        const std::string_view name(signal);
        if (name == "StatusNotifierHostRegistered" || name == "StatusNotifierHostUnregistered")
          static_cast<StatusItem*>(self)->ask_host_registered();
      },
      this, nullptr);
  // A newly started watcher does not know the item, so it is announced again to each new owner.
  register_with_watcher();
  ask_host_registered();
}

// Without a watcher no host can be registered, so the tray counts as gone. The cleared owner holds
// register_with_watcher back until the next watcher appears.
void StatusItem::watcher_vanished() {
  watcher_owner_.clear();
  if (host_signals_) g_dbus_connection_signal_unsubscribe(connection_.get(), host_signals_);
  // Keeps the destructor and the next watcher_appeared from unsubscribing the same id again.
  host_signals_ = 0;
  set_host_present(false);
}

// Called both when the name is ours and when a watcher appears; whichever comes second gets past
// the check.
void StatusItem::register_with_watcher() {
  if (!name_owned_ || watcher_owner_.empty()) return;
  // The reply is not looked at, so there is no callback that could outlive the item and no need
  // for the cancellable.
  g_dbus_connection_call(connection_.get(), kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
                         g_variant_new("(s)", bus_name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr,
                         nullptr);
}

// Returns at once; the answer arrives on the main loop and ends in set_host_present. A failed read
// or a value that is not a boolean counts as no host.
void StatusItem::ask_host_registered() {
  g_dbus_connection_call(
      connection_.get(), kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", kWatcherName, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, -1, cancellable_.get(),
      [](GObject* source, GAsyncResult* result, gpointer self) {
        GError* raw_error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw_error);
        GErrorPtr error(raw_error);
        // This must stay ahead of any use of self, which points to a destroyed item once the
        // destructor has cancelled the call.
        if (error && g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;  // the item is gone
        bool present = false;
        if (reply) {
          GVariant* value = nullptr;
          g_variant_get(reply, "(v)", &value);
          // g_variant_get_boolean may only be used on a boolean, so the type test has to come
          // first.
          present = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
          g_variant_unref(value);
          g_variant_unref(reply);
        }
        static_cast<StatusItem*>(self)->set_host_present(present);
      },
      this);
}

// Passes on changes only. host_present_ starts out false, so a first answer of no host calls
// nothing. The field is set before the handler runs, so a handler that asks host_present() sees
// the new value.
void StatusItem::set_host_present(bool present) {
  if (present == host_present_) return;
  host_present_ = present;
  if (handlers_.host_changed) handlers_.host_changed(present);
}

}  // namespace murmurly::platform::gtk
