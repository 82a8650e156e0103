#include "platform/linux/portal/portal_hotkeys.h"

#include "platform/linux/portal/portal_connection.h"

#include <gio/gio.h>

#include <utility>
#include <vector>

#include <fmt/format.h>

namespace murmurly::platform {

namespace {

constexpr const char* kPurpose = "cannot register the shortcut";
constexpr const char* kShortcutsInterface = "org.freedesktop.portal.GlobalShortcuts";
constexpr const char* kShortcutId = "dictate";
constexpr const char* kShortcutDescription = "Dictate into the focused application";

using portal::VariantPtr;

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
  return "space";
}

}  // namespace

std::string portal_trigger(const hotkey::Shortcut& shortcut) {
  std::string trigger;
  const auto& m = shortcut.modifiers;
  if (m.control) trigger += "CTRL+";
  if (m.option) trigger += "ALT+";
  if (m.shift) trigger += "SHIFT+";
  if (m.command) trigger += "LOGO+";
  return trigger + key_name(shortcut.key);
}

// What the connection's signal handler (on GDBus's own thread) shares with
// the service.
struct PortalHotkeyService::Shared {
  std::mutex mutex;
  std::string session;  // the bound session's handle
  std::shared_ptr<const Handler> handler;
  std::string trigger_description;
  bool stopped = false;

  void on_signal(GDBusMessage* message);
  void on_activation(bool activated, GVariant* body);
  void on_shortcuts(GVariant* shortcuts);
};

void PortalHotkeyService::Shared::on_signal(GDBusMessage* message) {
  const char* member = g_dbus_message_get_member(message);
  GVariant* body = g_dbus_message_get_body(message);
  if (std::string_view(g_dbus_message_get_interface(message)) != kShortcutsInterface || !body) return;
  const std::string_view name(member);
  if ((name == "Activated" || name == "Deactivated") && g_variant_is_of_type(body, G_VARIANT_TYPE("(osta{sv})"))) {
    on_activation(name == "Activated", body);
  } else if (name == "ShortcutsChanged" && g_variant_is_of_type(body, G_VARIANT_TYPE("(oa(sa{sv}))"))) {
    const char* changed = nullptr;
    GVariant* shortcuts = nullptr;
    g_variant_get(body, "(&o@a(sa{sv}))", &changed, &shortcuts);
    VariantPtr owned(shortcuts);
    std::lock_guard lock(mutex);
    if (changed && changed == session) on_shortcuts(shortcuts);
  }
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
  while (g_variant_iter_next(&iter, "(&s@a{sv})", &id, &properties)) {
    VariantPtr owned(properties);
    if (std::string_view(id) != kShortcutId) continue;
    const char* description = nullptr;
    if (g_variant_lookup(properties, "trigger_description", "&s", &description) && description) {
      trigger_description = description;
    }
  }
}

PortalHotkeyService::PortalHotkeyService(PortalPatience patience)
    : patience_(patience), shared_(std::make_shared<Shared>()) {
  connection_ = std::make_unique<portal::Connection>(
      kPurpose, std::vector<std::string>{fmt::format("type='signal',sender='{}',interface='{}'", portal::kBusName,
                                                     kShortcutsInterface)},
      [shared = shared_](GDBusMessage* message) { shared->on_signal(message); });
}

PortalHotkeyService::~PortalHotkeyService() {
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
  if (!g_variant_is_of_type(value->get(), G_VARIANT_TYPE_UINT32)) {
    return fail(fmt::format("{}: the desktop's global shortcuts portal gives no version", kPurpose));
  }
  return g_variant_get_uint32(value->get());
}

Result<std::string> PortalHotkeyService::create_session() {
  const std::string token = connection_->new_token("");
  GVariant* options = portal::options(
      token, {{"session_handle_token", g_variant_new_string(connection_->new_token("_session").c_str())}});
  auto answer = TRY(connection_->request(kShortcutsInterface, "CreateSession", token, g_variant_new("(@a{sv})", options),
                                         patience_.session_ms));
  if (answer.response != portal::kGranted) {
    return fail(fmt::format("{}: the desktop refused a global shortcuts session", kPurpose));
  }
  return portal::session_handle_of(answer, kPurpose);
}

Status PortalHotkeyService::bind(const std::string& session, const hotkey::Shortcut& shortcut) {
  const std::string token = connection_->new_token("");
  GVariantBuilder properties;
  g_variant_builder_init(&properties, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&properties, "{sv}", "description", g_variant_new_string(kShortcutDescription));
  g_variant_builder_add(&properties, "{sv}", "preferred_trigger",
                        g_variant_new_string(portal_trigger(shortcut).c_str()));
  GVariantBuilder shortcuts;
  g_variant_builder_init(&shortcuts, G_VARIANT_TYPE("a(sa{sv})"));
  g_variant_builder_add(&shortcuts, "(s@a{sv})", kShortcutId, g_variant_builder_end(&properties));
  auto answer = TRY(connection_->request(kShortcutsInterface, "BindShortcuts", token,
                                         g_variant_new("(o@a(sa{sv})s@a{sv})", session.c_str(),
                                                       g_variant_builder_end(&shortcuts), "", portal::options(token)),
                                         patience_.bind_ms));
  const std::string name = hotkey::describe(shortcut);
  if (answer.response == portal::kCancelled) {
    return fail(fmt::format("the shortcut {} was not bound: the desktop's shortcut dialog was cancelled", name));
  }
  if (answer.response != portal::kGranted) return fail(fmt::format("the shortcut {} was refused by the desktop", name));
  GVariant* bound = g_variant_lookup_value(answer.results.get(), "shortcuts", G_VARIANT_TYPE("a(sa{sv})"));
  VariantPtr owned(bound);
  std::lock_guard lock(shared_->mutex);
  shared_->trigger_description.clear();
  if (bound) shared_->on_shortcuts(bound);
  return {};
}

void PortalHotkeyService::close_session() {
  std::string session;
  {
    std::lock_guard lock(shared_->mutex);
    session = std::exchange(shared_->session, {});
    shared_->handler.reset();
    shared_->trigger_description.clear();
  }
  registered_.reset();
  connection_->close_session(session, patience_.session_ms);
}

Status PortalHotkeyService::register_shortcut(const hotkey::Shortcut& shortcut, Handler handler) {
  std::lock_guard lock(mutex_);
  if (shut_down_) return fail(fmt::format("{}: the application is shutting down", kPurpose));
  TRY(connection_->open());
  // Version 1 binds a session's shortcuts once: another shortcut needs a
  // session of its own.
  close_session();
  const std::string session = TRY(create_session());
  {
    std::lock_guard shared_lock(shared_->mutex);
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
    shared_->stopped = true;
  }
  std::lock_guard lock(mutex_);
  if (shut_down_) return;
  shut_down_ = true;
  close_session();
}

std::string PortalHotkeyService::trigger_description() {
  std::lock_guard lock(shared_->mutex);
  return shared_->trigger_description;
}

}  // namespace murmurly::platform
