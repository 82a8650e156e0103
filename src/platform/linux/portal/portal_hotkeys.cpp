/*
 * Registers one global shortcut through the desktop portal and reports its presses and releases. A
 * registration opens a session, gets the shortcut listed in it, either with the session or by a
 * separate bind, and installs the handler last. Signals arrive on GDBus's thread and work on the
 * Shared block under its own mutex, while the service's mutex_ serialises registration, removal
 * and shutdown. Locks are taken in the order mutex_ then Shared's mutex, or telling then Shared's
 * mutex. Changes to the bound keys go to the listener after Shared's mutex has been released.
 */
#include "platform/linux/portal/portal_hotkeys.h"

#include "platform/linux/portal/portal_connection.h"

#include <gio/gio.h>

#include <cctype>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace murmurly::platform {

namespace {

constexpr const char* kPurpose = "cannot register the shortcut";
constexpr const char* kShortcutsInterface = "org.freedesktop.portal.GlobalShortcuts";
constexpr const char* kShortcutIdPrefix = "dictate";
constexpr const char* kShortcutDescription = "Dictate into the focused application";
constexpr const char* kNoKeysBound =
    "the desktop bound no keys to it (another shortcut may hold them): choose other keys, or give it keys in the "
    "desktop's shortcut settings";

using portal::VariantPtr;

}  // namespace

// Modifiers come in a fixed order, so equal shortcuts give equal text. Control and option with a
// key whose keysym name is "d" give "CTRL+ALT+d".
std::string portal_trigger(const hotkey::Shortcut& shortcut) {
  std::string trigger;
  const auto& m = shortcut.modifiers;
  if (m.control) trigger += "CTRL+";
  if (m.option) trigger += "ALT+";
  if (m.shift) trigger += "SHIFT+";
  if (m.command) trigger += "LOGO+";
  return trigger + hotkey::keysym_name(shortcut.key);
}

// The id is derived from the keys, so other keys make another id: "CTRL+ALT+d" becomes
// "dictate-ctrl-alt-d". Registration and the lookup in the answers must both use this function, or
// the shortcut would not be found.
std::string portal_shortcut_id(const hotkey::Shortcut& shortcut) {
  std::string id = std::string(kShortcutIdPrefix) + "-";
  for (char c : portal_trigger(shortcut)) {
    // The cast to unsigned char is required because tolower is undefined for negative char values.
    id += c == '+' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return id;
}

// A shortcut as a desktop's answer lists it.
struct PortalHotkeyService::Listed {
  std::string session;
  bool listed = false;
  // Empty when the desktop named no keys, which take_listing treats as nothing bound.
  std::string trigger_description;
};

namespace {

// Looks `id` up in a list of shortcuts (a(sa{sv})) a desktop answered with.
void find_in(GVariant* shortcuts, const std::string& id, PortalHotkeyService::Listed& out) {
  // Cleared first, so a missing list or an absent id leaves "not listed" and no old description.
  out.listed = false;
  out.trigger_description.clear();
  if (!shortcuts) return;
  GVariantIter iter;
  g_variant_iter_init(&iter, shortcuts);
  const char* listed_id = nullptr;
  GVariant* properties = nullptr;
  while (g_variant_iter_next(&iter, "(&s@a{sv})", &listed_id, &properties)) {
    // Each step of the iterator hands over a new reference to the properties; owning it here
    // releases it on the continue path as well.
    VariantPtr owned(properties);
    if (id != listed_id) continue;
    out.listed = true;
    const char* description = nullptr;
    if (g_variant_lookup(properties, "trigger_description", "&s", &description) && description) {
      out.trigger_description = description;
    }
  }
}

void find_in_results(const portal::Answer& answer, const std::string& id, PortalHotkeyService::Listed& out) {
  // The lookup returns a new reference, or null when the entry is missing or has another type;
  // find_in accepts null.
  GVariant* shortcuts =
      answer.results ? g_variant_lookup_value(answer.results.get(), "shortcuts", G_VARIANT_TYPE("a(sa{sv})")) : nullptr;
  VariantPtr owned(shortcuts);
  find_in(shortcuts, id, out);
}

// The one shortcut of a registration, as the desktop is asked for it.
GVariant* shortcuts_argument(const hotkey::Shortcut& shortcut) {
  GVariantBuilder properties;
  g_variant_builder_init(&properties, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&properties, "{sv}", "description", g_variant_new_string(kShortcutDescription));
  g_variant_builder_add(&properties, "{sv}", "preferred_trigger",
                        g_variant_new_string(portal_trigger(shortcut).c_str()));
  GVariantBuilder shortcuts;
  g_variant_builder_init(&shortcuts, G_VARIANT_TYPE("a(sa{sv})"));
  // The string is copied into the variant, so the temporary id may go. The finished list is
  // floating and belongs to whatever it is put into.
  g_variant_builder_add(&shortcuts, "(s@a{sv})", portal_shortcut_id(shortcut).c_str(),
                        g_variant_builder_end(&properties));
  return g_variant_builder_end(&shortcuts);
}

}  // namespace

// What the connection's signal handler (on GDBus's own thread) shares with
// the service.
struct PortalHotkeyService::Shared {
  std::mutex mutex;
  std::string session;  // the bound session's handle
  std::string shortcut_id;
  // Null while nothing is registered. Signals are ignored in that state, and unbound_reason gives
  // no reason.
  std::shared_ptr<const Handler> handler;
  std::string trigger_description;
  bool keys_bound = false;
  // Desktops repeat Activated while the keys are held (the keyboard's
  // repeat); the handler hears one press.
  bool held = false;
  // Set by shut_down and not taken back; checked under the mutex before a handler or listener is
  // called.
  bool stopped = false;
  std::shared_ptr<const std::function<void()>> on_change;
  // Held while `on_change` runs (it may ask the service what changed, which
  // takes `mutex`): shut_down waits for it.
  std::mutex telling;

  void on_signal(GDBusMessage* message);
  void on_activation(bool activated, GVariant* body);
  // Called with the lock held; true when what the service reports changed.
  bool take_listing(const Listed& listed);
  void tell_change();
};

void PortalHotkeyService::Shared::on_signal(GDBusMessage* message) {
  const char* member = g_dbus_message_get_member(message);
  GVariant* body = g_dbus_message_get_body(message);
  if (std::string_view(g_dbus_message_get_interface(message)) != kShortcutsInterface || !body) return;
  const std::string_view name(member);
  // Bodies of another type are ignored, because the g_variant_get calls that follow need an exact
  // match.
  if ((name == "Activated" || name == "Deactivated") && g_variant_is_of_type(body, G_VARIANT_TYPE("(osta{sv})"))) {
    on_activation(name == "Activated", body);
  } else if (name == "ShortcutsChanged" && g_variant_is_of_type(body, G_VARIANT_TYPE("(oa(sa{sv}))"))) {
    const char* changed = nullptr;
    GVariant* shortcuts = nullptr;
    g_variant_get(body, "(&o@a(sa{sv}))", &changed, &shortcuts);
    VariantPtr owned(shortcuts);
    bool differs = false;
    {
      std::lock_guard lock(mutex);
      // Drops changes for a session that has been replaced, and those arriving during a
      // registration, before its handler is in place.
      if (stopped || !handler || !changed || changed != session) return;
      Listed listed;
      find_in(shortcuts, shortcut_id, listed);
      differs = take_listing(listed);
    }
    // Outside the block that holds the mutex, since tell_change takes it again and the listener
    // may query the service.
    if (differs) tell_change();
  }
}

void PortalHotkeyService::Shared::on_activation(bool activated, GVariant* body) {
  const char* session_handle = nullptr;
  const char* id = nullptr;
  guint64 timestamp = 0;
  GVariant* options = nullptr;
  g_variant_get(body, "(&o&st@a{sv})", &session_handle, &id, &timestamp, &options);
  VariantPtr owned(options);
  bool found_keys = false;
  {
    // Held while the handler runs: once shut_down has taken the lock and set
    // `stopped`, no handler runs any more.
    std::lock_guard lock(mutex);
    // The handler runs with this mutex held, so it must not call back into the service's methods
    // that take it, such as trigger_description or shut_down.
    if (stopped || !handler || session.empty() || session != session_handle || shortcut_id != id) return;
    // Activated, Activated, Deactivated reaches the handler as one press and one release. A
    // Deactivated without a press before it is dropped too.
    if (held == activated) return;
    held = activated;
    // A desktop that said it bound no keys evidently has some.
    found_keys = activated && !keys_bound;
    // The description stays as it was, possibly empty, until the desktop sends a new listing.
    if (found_keys) keys_bound = true;
    (*handler)(activated ? KeyState::pressed : KeyState::released);
  }
  if (found_keys) tell_change();
}

bool PortalHotkeyService::Shared::take_listing(const Listed& listed) {
  // A listed shortcut without a description counts as having no keys. If nothing was bound and
  // "Ctrl+Alt+D" is now listed, the result is true; the same listing again gives false.
  const bool keys = listed.listed && !listed.trigger_description.empty();
  const bool differs = keys != keys_bound || listed.trigger_description != trigger_description;
  keys_bound = keys;
  trigger_description = listed.trigger_description;
  return differs;
}

void PortalHotkeyService::Shared::tell_change() {
  // Taken before the mutex and held through the call. A listener that calls shut_down would
  // therefore wait for itself.
  std::lock_guard calling(telling);
  std::shared_ptr<const std::function<void()>> listener;
  {
    std::lock_guard lock(mutex);
    if (stopped) return;
    // Copying the pointer keeps this listener alive during the call even if watch_binding replaces
    // it meanwhile.
    listener = on_change;
  }
  if (listener && *listener) (*listener)();
}

PortalHotkeyService::PortalHotkeyService(PortalPatience patience)
    : patience_(patience), shared_(std::make_shared<Shared>()) {
  // Nothing connects yet; the methods open the connection when they need it. The signal handler
  // captures the Shared block instead of the service, so a late signal does not reach a service
  // being destroyed.
  connection_ = std::make_unique<portal::Connection>(
      kPurpose, std::vector<std::string>{fmt::format("type='signal',sender='{}',interface='{}'", portal::kBusName,
                                                     kShortcutsInterface)},
      [shared = shared_](GDBusMessage* message) { shared->on_signal(message); });
}

PortalHotkeyService::~PortalHotkeyService() {
  // Handlers and listeners have to be finished before the connection goes away. Calling this after
  // an explicit shut_down is harmless, as its second run returns early.
  shut_down();
  std::lock_guard lock(mutex_);
  connection_.reset();
}

Result<std::uint32_t> PortalHotkeyService::version() {
  std::lock_guard lock(mutex_);
  TRY(connection_->open());
  auto value = connection_->property(kShortcutsInterface, "version", patience_.session_ms);
  if (!value) {
    return fail(fmt::format("{}: the desktop offers no global shortcuts portal ({})", kPurpose, value.error()));
  }
  // The property's type is the desktop's choice, and g_variant_get_uint32 may be used on a uint32
  // alone.
  if (!g_variant_is_of_type(value->get(), G_VARIANT_TYPE_UINT32)) {
    return fail(fmt::format("{}: the desktop's global shortcuts portal gives no version", kPurpose));
  }
  return g_variant_get_uint32(value->get());
}

// Called with mutex_ held. The shortcut is sent along with the request: a desktop that binds it at
// once lists it in the answer, otherwise `listed` stays false and register_shortcut goes on to
// bind.
Result<PortalHotkeyService::Listed> PortalHotkeyService::create_session(const hotkey::Shortcut& shortcut) {
  const std::string token = connection_->new_token("");
  GVariant* options =
      portal::options(token, {{"session_handle_token", g_variant_new_string(kPortalShortcutsToken)},
                              {"shortcuts", shortcuts_argument(shortcut)}});
  auto answer = TRY(connection_->request(kShortcutsInterface, "CreateSession", token, g_variant_new("(@a{sv})", options),
                                         patience_.session_ms));
  if (answer.response != portal::kGranted) {
    return fail(fmt::format("{}: the desktop refused a global shortcuts session", kPurpose));
  }
  Listed listed;
  listed.session = TRY(portal::session_handle_of(answer, kPurpose));
  find_in_results(answer, portal_shortcut_id(shortcut), listed);
  return listed;
}

Result<PortalHotkeyService::Listed> PortalHotkeyService::bind(const std::string& session,
                                                              const hotkey::Shortcut& shortcut) {
  const std::string token = connection_->new_token("");
  auto answer = TRY(connection_->request(kShortcutsInterface, "BindShortcuts", token,
                                         g_variant_new("(o@a(sa{sv})s@a{sv})", session.c_str(),
                                                       shortcuts_argument(shortcut), "", portal::options(token)),
                                         patience_.bind_ms));
  const std::string name = hotkey::describe(shortcut);
  // Cancelling is told apart from refusal so that the user sees which of the two happened.
  if (answer.response == portal::kCancelled) {
    return fail(fmt::format("the shortcut {} was not bound: the desktop's shortcut dialog was cancelled", name));
  }
  if (answer.response != portal::kGranted) return fail(fmt::format("the shortcut {} was refused by the desktop", name));
  Listed listed;
  listed.session = session;
  find_in_results(answer, portal_shortcut_id(shortcut), listed);
  return listed;
}

// Called with mutex_ held, which also guards registered_. Calling it with no session is fine: the
// fields are cleared again and the connection ignores an empty handle.
void PortalHotkeyService::close_session() {
  std::string session;
  {
    std::lock_guard lock(shared_->mutex);
    // The state is emptied before the desktop is asked to close, so signals still under way for
    // the old session no longer match anything.
    session = std::exchange(shared_->session, {});
    shared_->shortcut_id.clear();
    shared_->handler.reset();
    shared_->trigger_description.clear();
    shared_->keys_bound = false;
    shared_->held = false;
  }
  registered_.reset();
  // Sent without the Shared mutex, so that GDBus's thread can go on handling signals during the
  // wait.
  connection_->close_session(session, patience_.session_ms);
}

// Holds mutex_ throughout, including a possible dialog. The status getters take just the Shared
// mutex and so do not wait for it. A failure after the old session is closed leaves nothing
// registered.
Status PortalHotkeyService::register_shortcut(const hotkey::Shortcut& shortcut, Handler handler) {
  std::lock_guard lock(mutex_);
  if (shut_down_) return fail(fmt::format("{}: the application is shutting down", kPurpose));
  TRY(connection_->open());
  // Version 1 binds a session's shortcuts once: another shortcut needs a
  // session of its own.
  close_session();
  const std::string id = portal_shortcut_id(shortcut);
  Listed listed = TRY(create_session(shortcut));
  {
    std::lock_guard shared_lock(shared_->mutex);
    // Stored before binding so that close_session can find the handle if a later step fails. The
    // handler is still null, so signals are not acted on yet.
    shared_->session = listed.session;
  }
  if (listed.listed) {
    // Bound with the session. Its answer names the keys asked for, not yet
    // those the desktop's registry gave (none, when another shortcut holds
    // them); a session opened afterwards reports what the registry keeps.
    close_session();
    auto again = create_session(shortcut);
    // Nothing to close on this path: close_session has already emptied the stored handle.
    if (!again) return fail(std::move(again).error());
    listed = std::move(*again);
    std::lock_guard shared_lock(shared_->mutex);
    shared_->session = listed.session;
  } else {
    auto bound = bind(listed.session, shortcut);
    if (!bound) {
      close_session();
      return fail(std::move(bound).error());
    }
    listed = std::move(*bound);
  }
  // A grant is not enough, the id must be in the list. A shortcut listed without keys still
  // succeeds, and unbound_reason then tells the user.
  if (!listed.listed) {
    close_session();
    return fail(fmt::format("the shortcut {} was not bound: the desktop answered with no such shortcut",
                            hotkey::describe(shortcut)));
  }
  // Id, handler and listing appear together under one lock, so a signal sees either no
  // registration or a complete one.
  std::lock_guard shared_lock(shared_->mutex);
  shared_->shortcut_id = id;
  shared_->handler = std::make_shared<const Handler>(std::move(handler));
  // The returned difference is not passed to the listener; the caller can ask for the description
  // once this returns.
  shared_->take_listing(listed);
  registered_ = shortcut;
  return {};
}

Status PortalHotkeyService::unregister_shortcut(const hotkey::Shortcut& shortcut) {
  std::lock_guard lock(mutex_);
  // An empty registered_ differs from any shortcut, so removing with nothing registered fails here
  // as well.
  if (registered_ != shortcut) {
    return fail(fmt::format("the shortcut {} is not registered", hotkey::describe(shortcut)));
  }
  close_session();
  return {};
}

void PortalHotkeyService::shut_down() {
  // First, without waiting for a registration in progress: its wait for
  // the desktop ends, and no handler runs once this lock has been had.
  connection_->stop();
  {
    std::lock_guard shared_lock(shared_->mutex);
    // Has to be set before waiting on `telling`: a listener call that starts later sees the flag
    // and returns, and one already running is waited for.
    shared_->stopped = true;
  }
  { std::lock_guard wait_for_listener(shared_->telling); }
  // A registration in progress holds this mutex. The stop above ends its wait for a Response, so
  // it can fail and let go.
  std::lock_guard lock(mutex_);
  if (shut_down_) return;
  shut_down_ = true;
  close_session();
}

std::string PortalHotkeyService::trigger_description() {
  std::lock_guard lock(shared_->mutex);
  return shared_->trigger_description;
}

std::string PortalHotkeyService::unbound_reason() {
  std::lock_guard lock(shared_->mutex);
  // Empty both with no registration and with keys bound, so an empty text alone does not prove
  // that a shortcut is active.
  if (!shared_->handler || shared_->keys_bound) return {};
  return kNoKeysBound;
}

void PortalHotkeyService::watch_binding(std::function<void()> changed) {
  std::lock_guard lock(shared_->mutex);
  // Replaces the previous listener. An empty function is allowed and turns the notices off, since
  // tell_change tests it before calling.
  shared_->on_change = std::make_shared<const std::function<void()>>(std::move(changed));
}

}  // namespace murmurly::platform
