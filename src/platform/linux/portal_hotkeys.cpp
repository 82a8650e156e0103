/*
 * Registers one global shortcut at a time with the desktop's portal over a private D-Bus
 * connection and passes its presses and releases to a handler. Registering closes the old session,
 * creates a new one, then binds the shortcut in it; both of the latter steps go through a request
 * that sleeps until the portal's Response signal arrives. Signals come in on GDBus's thread
 * through a message filter, which works on the Shared state under its own mutex. The service's
 * mutex_ is taken before the Shared one, never while holding it, so a long registration does not
 * hold up signals.
 */
#include "platform/linux/portal_hotkeys.h"

#include <gio/gio.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <utility>

#include <fmt/format.h>

namespace murmurly::platform {

namespace {

constexpr const char* kPurpose = "cannot register the shortcut";
constexpr const char* kPortalBus = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kShortcutsInterface = "org.freedesktop.portal.GlobalShortcuts";
constexpr const char* kRequestInterface = "org.freedesktop.portal.Request";
constexpr const char* kSessionInterface = "org.freedesktop.portal.Session";
// The same id goes out in bind and is compared in on_activation and on_shortcuts; if the three
// differed, activations and trigger descriptions would be dropped without an error.
constexpr const char* kShortcutId = "dictate";
constexpr const char* kShortcutDescription = "Dictate into the focused application";
constexpr guint32 kResponseCancelled = 1;

// A unique_ptr does not call its deleter on null, so neither this deleter nor VariantUnref has to
// check for it.
struct GErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;
// Gives back one full reference. Wrap only variants the code owns, such as call replies and values
// fetched with "@" formats; a new floating variant handed to a D-Bus call is consumed by that call
// and must not be wrapped.
struct VariantUnref {
  void operator()(GVariant* value) const { g_variant_unref(value); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

// Letters and digits carry their character code in value and keep its case; a function key carries
// its number, so value 5 gives "F5".
std::string key_name(const hotkey::Key& key) {
  using Kind = hotkey::Key::Kind;
  switch (key.kind) {
    case Kind::letter:
    case Kind::digit:
      return std::string(1, static_cast<char>(key.value));
    case Kind::function:
      return fmt::format("F{}", key.value);
    case Kind::space:
      return "space";
    case Kind::enter:
      return "Return";
    case Kind::tab:
      return "Tab";
    case Kind::escape:
      return "Escape";
    case Kind::slash:
      return "slash";
    case Kind::backslash:
      return "backslash";
    case Kind::backquote:
      return "grave";
  }
  // Reached only if kind holds a value outside the cases above; the function then still returns a
  // valid key name.
  return "space";
}

// The answer of one portal request: its response code and results.
struct Answer {
  // Starts nonzero because 0 is the code read as success, so an answer that was never filled in
  // cannot pass for a grant.
  guint32 response = 2;
  VariantPtr results;
};

// The object path of a request or session the portal will make for this
// connection with `token` (its unique name without ":" and with "." as "_").
std::string portal_object_path(GDBusConnection* connection, const char* kind, const std::string& token) {
  // The path has to be known before the call is made, so that the waiter is in place when the
  // answer comes. A unique name ":1.42" with token "murmurly3" gives
  // "/org/freedesktop/portal/desktop/request/1_42/murmurly3".
  std::string sender = g_dbus_connection_get_unique_name(connection);
  if (!sender.empty() && sender[0] == ':') sender.erase(0, 1);
  std::ranges::replace(sender, '.', '_');
  return fmt::format("{}/{}/{}/{}", kPortalPath, kind, sender, token);
}

std::string text_of(const GError* error) { return error && error->message ? error->message : "unknown error"; }

}  // namespace

// Modifiers come in a fixed order, whatever the user typed first: shift, command and slash give
// "SHIFT+LOGO+slash". With no modifiers the result is the bare key name.
std::string portal_trigger(const hotkey::Shortcut& shortcut) {
  std::string trigger;
  const auto& m = shortcut.modifiers;
  if (m.control) trigger += "CTRL+";
  if (m.option) trigger += "ALT+";
  if (m.shift) trigger += "SHIFT+";
  if (m.command) trigger += "LOGO+";
  return trigger + key_name(shortcut.key);
}

// What the message filter (on GDBus's own thread) shares with the service.
struct PortalHotkeyService::Shared {
  // Guards every field below. It is not recursive, and on_activation holds it while the handler
  // runs, so a handler that calls back into trigger_description, unregister_shortcut or shut_down
  // would deadlock.
  std::mutex mutex;
  std::condition_variable answered;
  // An entry exists only while a request waits; an empty optional means the answer is still due.
  std::map<std::string, std::optional<Answer>> pending;  // request path -> answer once it came
  std::string session;                                    // the bound session's handle
  std::shared_ptr<const Handler> handler;
  std::string trigger_description;
  // Set by shut_down and not cleared again: from then on handlers stay silent and a waiting
  // request gives up at once.
  bool stopped = false;

  void on_signal(GDBusMessage* message);
  void on_response(const std::string& path, GVariant* body);
  void on_activation(bool activated, GVariant* body);
  void on_shortcuts(GVariant* shortcuts);
};

void PortalHotkeyService::Shared::on_signal(GDBusMessage* message) {
  const char* interface = g_dbus_message_get_interface(message);
  const char* member = g_dbus_message_get_member(message);
  const char* path = g_dbus_message_get_path(message);
  GVariant* body = g_dbus_message_get_body(message);
  // The comparisons and type checks below need all four, and a signal may lack a body.
  if (!interface || !member || !path || !body) return;
  const std::string_view iface(interface);
  const std::string_view name(member);
  // The body's type is checked before it is unpacked, because g_variant_get requires the format to
  // match the value exactly.
  if (iface == kRequestInterface && name == "Response" && g_variant_is_of_type(body, G_VARIANT_TYPE("(ua{sv})"))) {
    on_response(path, body);
  } else if (iface == kShortcutsInterface && (name == "Activated" || name == "Deactivated") &&
             g_variant_is_of_type(body, G_VARIANT_TYPE("(osta{sv})"))) {
    on_activation(name == "Activated", body);
  } else if (iface == kShortcutsInterface && name == "ShortcutsChanged" &&
             g_variant_is_of_type(body, G_VARIANT_TYPE("(oa(sa{sv}))"))) {
    const char* changed = nullptr;
    GVariant* shortcuts = nullptr;
    g_variant_get(body, "(&o@a(sa{sv}))", &changed, &shortcuts);
    VariantPtr owned(shortcuts);
    // on_shortcuts expects the caller to hold the lock, unlike on_response and on_activation,
    // which take it themselves. The session must be compared under the same lock, or it could
    // change in between.
    std::lock_guard lock(mutex);
    if (changed && changed == session) on_shortcuts(shortcuts);
  }
}

void PortalHotkeyService::Shared::on_response(const std::string& path, GVariant* body) {
  Answer answer;
  GVariant* results = nullptr;
  g_variant_get(body, "(u@a{sv})", &answer.response, &results);
  answer.results.reset(results);
  std::lock_guard lock(mutex);
  auto waiting = pending.find(path);
  // Nobody waits for this path, for instance because the request ran out of patience and removed
  // its entry; the late answer is dropped.
  if (waiting == pending.end()) return;
  waiting->second = std::move(answer);
  answered.notify_all();
}

void PortalHotkeyService::Shared::on_activation(bool activated, GVariant* body) {
  const char* session_handle = nullptr;
  const char* id = nullptr;
  guint64 timestamp = 0;
  GVariant* options = nullptr;
  g_variant_get(body, "(&o&st@a{sv})", &session_handle, &id, &timestamp, &options);
  VariantPtr owned(options);
  // Held while the handler runs: once shut_down has taken the lock and set
  // `stopped`, no handler runs any more.
  std::lock_guard lock(mutex);
  // close_session empties the session and the handler before it tells the portal, so signals still
  // on their way for an old session end here. So do those that arrive before register_shortcut has
  // installed the handler.
  if (stopped || !handler || session.empty() || session != session_handle || std::string_view(id) != kShortcutId) {
    return;
  }
  (*handler)(activated ? KeyState::pressed : KeyState::released);
}

// Called with the lock held.
void PortalHotkeyService::Shared::on_shortcuts(GVariant* shortcuts) {
  GVariantIter iter;
  g_variant_iter_init(&iter, shortcuts);
  const char* id = nullptr;
  GVariant* properties = nullptr;
  // Each step hands over a new reference to the properties, released by owned, and an id that is
  // only borrowed from the list.
  while (g_variant_iter_next(&iter, "(&s@a{sv})", &id, &properties)) {
    VariantPtr owned(properties);
    if (std::string_view(id) != kShortcutId) continue;
    const char* description = nullptr;
    // An entry without a description leaves the stored text as it was; a caller that wants a fresh
    // start clears it first, as bind does.
    if (g_variant_lookup(properties, "trigger_description", "&s", &description) && description) {
      trigger_description = description;
    }
  }
}

namespace {

GDBusMessage* filter_messages(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data) {
  if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_SIGNAL) {
    (*static_cast<std::shared_ptr<PortalHotkeyService::Shared>*>(data))->on_signal(message);
  }
  // The filter owns the message it is given and must return it for GDBus to go on delivering it,
  // including the method replies that the synchronous calls wait for.
  return message;
}

void free_filter_data(gpointer data) { delete static_cast<std::shared_ptr<PortalHotkeyService::Shared>*>(data); }

}  // namespace

PortalHotkeyService::PortalHotkeyService(PortalPatience patience)
    : patience_(patience), shared_(std::make_shared<Shared>()) {}

// shut_down comes first because closing the session still needs the connection. The filter is then
// removed before the connection is closed and released.
PortalHotkeyService::~PortalHotkeyService() {
  shut_down();
  std::lock_guard lock(mutex_);
  if (!connection_) return;
  g_dbus_connection_remove_filter(connection_, filter_);
  g_dbus_connection_close_sync(connection_, nullptr, nullptr);
  g_object_unref(connection_);
  connection_ = nullptr;
}

// A connection of its own: its message filter sees only this service's
// traffic, and runs on GDBus's thread, with no main loop of ours.
Status PortalHotkeyService::connect() {
  // Called with mutex_ held. A live connection is reused; one the bus has closed is released and
  // replaced, with a new filter and new match rules, since both belong to a single connection.
  if (connection_ && !g_dbus_connection_is_closed(connection_)) return {};
  if (connection_) {
    g_dbus_connection_remove_filter(connection_, filter_);
    g_object_unref(connection_);
    connection_ = nullptr;
  }
  GError* raw = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &raw);
  if (!address) {
    ErrorPtr error(raw);
    return fail(fmt::format("{}: no session bus ({})", kPurpose, text_of(error.get())));
  }
  connection_ = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &raw);
  g_free(address);
  if (!connection_) {
    ErrorPtr error(raw);
    return fail(fmt::format("{}: cannot reach the session bus ({})", kPurpose, text_of(error.get())));
  }
  // With exit-on-close set, GDBus would end the whole process when the session bus goes away.
  g_dbus_connection_set_exit_on_close(connection_, FALSE);
  // The filter gets a heap copy of the shared_ptr, so Shared outlives a callback still running
  // while the service is destroyed. GDBus deletes the copy through free_filter_data once the
  // filter is finished with.
  filter_ = g_dbus_connection_add_filter(connection_, filter_messages, new std::shared_ptr<Shared>(shared_),
                                         free_filter_data);
  // The portal's signals reach only connections that asked for them.
  for (const char* rule : {"type='signal',sender='org.freedesktop.portal.Desktop',"
                           "interface='org.freedesktop.portal.Request',member='Response'",
                           "type='signal',sender='org.freedesktop.portal.Desktop',"
                           "interface='org.freedesktop.portal.GlobalShortcuts'"}) {
    // raw is null at every call, as GError requires, because each earlier failure has returned
    // already.
    VariantPtr reply(g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                 "org.freedesktop.DBus", "AddMatch", g_variant_new("(s)", rule),
                                                 nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &raw));
    if (!reply) {
      ErrorPtr error(raw);
      return fail(fmt::format("{}: the session bus refused to pass on the portal's signals ({})", kPurpose,
                              text_of(error.get())));
    }
  }
  return {};
}

Result<std::uint32_t> PortalHotkeyService::version() {
  std::lock_guard lock(mutex_);
  TRY(connect());
  GError* raw = nullptr;
  VariantPtr reply(g_dbus_connection_call_sync(
      connection_, kPortalBus, kPortalPath, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", kShortcutsInterface, "version"), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
      patience_.session_ms, nullptr, &raw));
  if (!reply) {
    ErrorPtr error(raw);
    return fail(fmt::format("{}: the desktop offers no global shortcuts portal ({})", kPurpose, text_of(error.get())));
  }
  // The property comes wrapped in a variant. Its inner type is the portal's choice, so it is
  // checked before it is read as a number.
  GVariant* boxed = nullptr;
  g_variant_get(reply.get(), "(v)", &boxed);
  VariantPtr value(boxed);
  if (!g_variant_is_of_type(value.get(), G_VARIANT_TYPE_UINT32)) {
    return fail(fmt::format("{}: the desktop's global shortcuts portal gives no version", kPurpose));
  }
  return g_variant_get_uint32(value.get());
}

namespace {

// Calls a portal method that answers through a request object, and waits for
// its Response signal.
Result<Answer> request(GDBusConnection* connection, PortalHotkeyService::Shared& shared, const std::string& token,
                       const char* method, GVariant* parameters, int patience_ms) {
  // The entry goes into pending before the call, since the Response signal may arrive on GDBus's
  // thread before this thread has seen the method's reply.
  const std::string expected = portal_object_path(connection, "request", token);
  {
    std::lock_guard lock(shared.mutex);
    shared.pending[expected];
  }
  auto forget = [&shared](const std::string& path) {
    std::lock_guard lock(shared.mutex);
    shared.pending.erase(path);
  };
  GError* raw = nullptr;
  VariantPtr reply(g_dbus_connection_call_sync(connection, kPortalBus, kPortalPath, kShortcutsInterface, method,
                                               parameters, G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE,
                                               patience_ms, nullptr, &raw));
  if (!reply) {
    forget(expected);
    ErrorPtr error(raw);
    return fail(fmt::format("{}: the desktop's portal failed ({})", kPurpose, text_of(error.get())));
  }
  const char* handle = nullptr;
  g_variant_get(reply.get(), "(&o)", &handle);
  std::string path = handle ? handle : expected;
  std::unique_lock lock(shared.mutex);
  if (path != expected) {
    // An older portal chose the path itself; its answer may still come.
    shared.pending.erase(expected);
    shared.pending[path];
  }
  // The patience counts once for the call and again for this wait, so a request with 10,000 ms can
  // take close to 20 seconds. The lock is released while waiting, which lets on_response store the
  // answer.
  const bool came = shared.answered.wait_for(lock, std::chrono::milliseconds(patience_ms),
                                             [&] { return shared.pending[path].has_value() || shared.stopped; });
  auto answer = std::move(shared.pending[path]);
  shared.pending.erase(path);
  // The wait also succeeds when shut_down sets stopped, with no answer stored, so both conditions
  // are checked.
  if (!came || !answer) return fail(fmt::format("{}: the desktop's portal did not answer", kPurpose));
  return std::move(*answer);
}

// Returns a floating variant, which the "@a{sv}" in the caller's g_variant_new takes over; it must
// be used exactly once.
GVariant* options_with_token(const std::string& token, const char* session_token = nullptr) {
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  if (session_token) g_variant_builder_add(&options, "{sv}", "session_handle_token", g_variant_new_string(session_token));
  return g_variant_builder_end(&options);
}

}  // namespace

Result<std::string> PortalHotkeyService::create_session() {
  // The counter gives each request its own token and so its own path. With next_token_ at 4, the
  // session request uses "murmurly5" and "murmurly_session5", and the bind after it "murmurly6".
  const std::string token = fmt::format("murmurly{}", ++next_token_);
  const std::string session_token = fmt::format("murmurly_session{}", next_token_);
  auto answer = TRY(request(connection_, *shared_, token, "CreateSession",
                            g_variant_new("(@a{sv})", options_with_token(token, session_token.c_str())),
                            patience_.session_ms));
  if (answer.response != 0) {
    return fail(fmt::format("{}: the desktop refused a global shortcuts session", kPurpose));
  }
  // Portals have given the handle both as an object path and as a string.
  const char* handle = nullptr;
  if (!g_variant_lookup(answer.results.get(), "session_handle", "&o", &handle) &&
      !g_variant_lookup(answer.results.get(), "session_handle", "&s", &handle)) {
    return fail(fmt::format("{}: the desktop's portal gave no session", kPurpose));
  }
  // The handle points into the answer's results, so it is copied before they are freed on return.
  return std::string(handle);
}

Status PortalHotkeyService::bind(const std::string& session, const hotkey::Shortcut& shortcut) {
  const std::string token = fmt::format("murmurly{}", ++next_token_);
  GVariantBuilder properties;
  g_variant_builder_init(&properties, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&properties, "{sv}", "description", g_variant_new_string(kShortcutDescription));
  g_variant_builder_add(&properties, "{sv}", "preferred_trigger",
                        g_variant_new_string(portal_trigger(shortcut).c_str()));
  GVariantBuilder shortcuts;
  g_variant_builder_init(&shortcuts, G_VARIANT_TYPE("a(sa{sv})"));
  g_variant_builder_add(&shortcuts, "(s@a{sv})", kShortcutId, g_variant_builder_end(&properties));
  auto answer = TRY(request(connection_, *shared_, token, "BindShortcuts",
                            g_variant_new("(o@a(sa{sv})s@a{sv})", session.c_str(), g_variant_builder_end(&shortcuts),
                                          "", options_with_token(token)),
                            patience_.bind_ms));
  const std::string name = hotkey::describe(shortcut);
  // Cancelling gets its own message because the user did it; other nonzero codes count as a
  // refusal by the desktop.
  if (answer.response == kResponseCancelled) {
    return fail(fmt::format("the shortcut {} was not bound: the desktop's shortcut dialog was cancelled", name));
  }
  if (answer.response != 0) return fail(fmt::format("the shortcut {} was refused by the desktop", name));
  GVariant* bound = g_variant_lookup_value(answer.results.get(), "shortcuts", G_VARIANT_TYPE("a(sa{sv})"));
  VariantPtr owned(bound);
  // Taken only after request has returned, because request locks the same mutex. The old
  // description is cleared first so that it cannot outlive its binding.
  std::lock_guard lock(shared_->mutex);
  shared_->trigger_description.clear();
  if (bound) shared_->on_shortcuts(bound);
  return {};
}

// Called with mutex_ held. Local state is cleared first and under the lock; the Close call is made
// without it, so GDBus's thread can keep handling signals. The call's result is ignored, as the
// session is already forgotten here.
void PortalHotkeyService::close_session() {
  std::string session;
  {
    std::lock_guard lock(shared_->mutex);
    session = std::exchange(shared_->session, {});
    shared_->handler.reset();
    shared_->trigger_description.clear();
  }
  registered_.reset();
  if (session.empty() || !connection_ || g_dbus_connection_is_closed(connection_)) return;
  VariantPtr reply(g_dbus_connection_call_sync(connection_, kPortalBus, session.c_str(), kSessionInterface, "Close",
                                               nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, patience_.session_ms,
                                               nullptr, nullptr));
}

// The previous shortcut is given up before the new one is bound, so a failure after that point
// leaves none registered.
Status PortalHotkeyService::register_shortcut(const hotkey::Shortcut& shortcut, Handler handler) {
  std::lock_guard lock(mutex_);
  if (shut_down_) return fail(fmt::format("{}: the application is shutting down", kPurpose));
  TRY(connect());
  // Version 1 binds a session's shortcuts once: another shortcut needs a
  // session of its own.
  close_session();
  const std::string session = TRY(create_session());
  {
    std::lock_guard shared_lock(shared_->mutex);
    // Stored before binding, so that close_session can find and close it if bind fails, and so
    // that a ShortcutsChanged signal during the bind is recognised.
    shared_->session = session;
  }
  if (auto bound = bind(session, shortcut); !bound) {
    close_session();
    return bound;
  }
  std::lock_guard shared_lock(shared_->mutex);
  shared_->handler = std::make_shared<const Handler>(std::move(handler));
  registered_ = shortcut;
  return {};
}

Status PortalHotkeyService::unregister_shortcut(const hotkey::Shortcut& shortcut) {
  std::lock_guard lock(mutex_);
  // An empty registered_ differs from every shortcut, so a second unregister fails here too.
  if (registered_ != shortcut) {
    return fail(fmt::format("the shortcut {} is not registered", hotkey::describe(shortcut)));
  }
  close_session();
  return {};
}

void PortalHotkeyService::shut_down() {
  {
    // First, without waiting for a registration in progress: its wait for
    // the desktop ends, and no handler runs once this lock has been had.
    std::lock_guard shared_lock(shared_->mutex);
    shared_->stopped = true;
    shared_->answered.notify_all();
  }
  // Waits for a registration in progress, which fails soon once its wait has been ended. Later
  // calls, such as the destructor's, return at the check below.
  std::lock_guard lock(mutex_);
  if (shut_down_) return;
  shut_down_ = true;
  close_session();
}

// Takes only the Shared lock, so it answers even while a registration holding mutex_ waits for the
// user. The text is empty when nothing is bound or the desktop gave no description.
std::string PortalHotkeyService::trigger_description() {
  std::lock_guard lock(shared_->mutex);
  return shared_->trigger_description;
}

}  // namespace murmurly::platform
