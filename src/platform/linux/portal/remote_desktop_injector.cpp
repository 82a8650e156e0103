#include "platform/linux/portal/remote_desktop_injector.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "platform/linux/portal/portal_connection.h"
#include "platform/linux/typed_characters.h"

namespace murmurly::platform {

namespace {

constexpr const char* kPurpose = "cannot type the text";
constexpr const char* kRemoteDesktop = "org.freedesktop.portal.RemoteDesktop";
constexpr std::uint32_t kKeyboard = 1;              // device type
constexpr std::uint32_t kPersistUntilRevoked = 2;  // persist_mode
constexpr std::uint32_t kFirstPersistingVersion = 2;
constexpr std::uint32_t kReleased = 0;
constexpr std::uint32_t kPressed = 1;

using portal::VariantPtr;

// One burst's calls on their way, and the first one refused.
struct Flight {
  int in_flight = 0;
  std::size_t first_refused = std::numeric_limits<std::size_t>::max();
  std::string error;
};

struct Sent {
  Flight* flight;
  std::size_t index;
};

void on_key_answered(GObject* source, GAsyncResult* result, gpointer data) {
  const Sent sent = *static_cast<Sent*>(data);
  delete static_cast<Sent*>(data);
  GError* error = nullptr;
  if (GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error)) {
    g_variant_unref(reply);
  }
  Flight& flight = *sent.flight;
  --flight.in_flight;
  if (!error) return;
  if (sent.index < flight.first_refused) {
    flight.first_refused = sent.index;
    flight.error = error->message ? error->message : "unknown error";
  }
  g_error_free(error);
}

}  // namespace

// What the connection's signal handler (on GDBus's thread) shares with the
// injector.
struct RemoteDesktopInjector::Shared {
  std::mutex mutex;
  std::string session;  // the started session's handle; empty when there is none
  bool refused = false;

  void on_signal(GDBusMessage* message) {
    if (std::string_view(g_dbus_message_get_interface(message)) != portal::kSessionInterface ||
        std::string_view(g_dbus_message_get_member(message)) != "Closed") {
      return;
    }
    std::lock_guard lock(mutex);
    if (session == g_dbus_message_get_path(message)) session.clear();
  }
};

RemoteDesktopInjector::RemoteDesktopInjector(std::shared_ptr<KeyStore> grants, RemoteDesktopParams params)
    : params_(params), grants_(std::move(grants)), shared_(std::make_shared<Shared>()) {
  connection_ = std::make_unique<portal::Connection>(
      kPurpose,
      std::vector<std::string>{fmt::format("type='signal',sender='{}',interface='{}',member='Closed'",
                                           portal::kBusName, portal::kSessionInterface)},
      [shared = shared_](GDBusMessage* message) { shared->on_signal(message); });
}

RemoteDesktopInjector::~RemoteDesktopInjector() {
  connection_->stop();
  std::lock_guard lock(mutex_);
  std::string session;
  {
    std::lock_guard shared_lock(shared_->mutex);
    session = std::exchange(shared_->session, {});
  }
  connection_->close_session(session, params_.call_ms);
  connection_.reset();
}

Status RemoteDesktopInjector::available() {
  std::lock_guard lock(mutex_);
  return connect();
}

// Connects and learns what the desktop's portal offers.
Status RemoteDesktopInjector::connect() {
  TRY(connection_->open());
  if (version_) return {};
  auto version = connection_->property(kRemoteDesktop, "version", params_.call_ms);
  if (!version || !g_variant_is_of_type(version->get(), G_VARIANT_TYPE_UINT32)) {
    return fail(fmt::format("{}: the desktop offers no remote-desktop portal to type with ({})", kPurpose,
                            kRemoteDesktop));
  }
  auto devices = connection_->property(kRemoteDesktop, "AvailableDeviceTypes", params_.call_ms);
  if (!devices || !g_variant_is_of_type(devices->get(), G_VARIANT_TYPE_UINT32) ||
      !(g_variant_get_uint32(devices->get()) & kKeyboard)) {
    return fail(fmt::format("{}: the desktop's remote-desktop portal offers no keyboard", kPurpose));
  }
  version_ = g_variant_get_uint32(version->get());
  return {};
}

Result<std::string> RemoteDesktopInjector::create_session() {
  const std::string token = connection_->new_token("");
  GVariant* options =
      portal::options(token, {{"session_handle_token", g_variant_new_string(connection_->new_token("_typing").c_str())}});
  auto answer = TRY(connection_->request(kRemoteDesktop, "CreateSession", token, g_variant_new("(@a{sv})", options),
                                         params_.call_ms));
  if (answer.response != portal::kGranted) {
    return fail(fmt::format("{}: the desktop refused a remote-desktop session", kPurpose));
  }
  return portal::session_handle_of(answer, kPurpose);
}

// The keyboard alone; persisting, with the token of the last start, where
// the interface knows of it.
Status RemoteDesktopInjector::select_keyboard(const std::string& session) {
  const std::string token = connection_->new_token("");
  std::vector<std::pair<const char*, GVariant*>> more = {{"types", g_variant_new_uint32(kKeyboard)}};
  if (*version_ >= kFirstPersistingVersion) {
    more.emplace_back("persist_mode", g_variant_new_uint32(kPersistUntilRevoked));
    auto stored = grants_->get();
    if (!stored) {
      std::fprintf(stderr, "[murmurly] the desktop's permission to type cannot be read from the keyring: %s\n",
                   stored.error().c_str());
    } else if (*stored) {
      more.emplace_back("restore_token", g_variant_new_string((*stored)->c_str()));
    }
  }
  auto answer = TRY(connection_->request(kRemoteDesktop, "SelectDevices", token,
                                         g_variant_new("(o@a{sv})", session.c_str(), portal::options(token, more)),
                                         params_.call_ms));
  if (answer.response != portal::kGranted) {
    return fail(fmt::format("{}: the desktop's remote-desktop portal did not take the keyboard", kPurpose));
  }
  return {};
}

// Where the desktop asks the user, unless a restore token spares it.
Status RemoteDesktopInjector::start(const std::string& session) {
  const std::string token = connection_->new_token("");
  auto answer = TRY(connection_->request(kRemoteDesktop, "Start", token,
                                         g_variant_new("(os@a{sv})", session.c_str(), "", portal::options(token)),
                                         params_.dialog_ms));
  std::uint32_t devices = 0;
  if (answer.response == portal::kGranted) g_variant_lookup(answer.results.get(), "devices", "u", &devices);
  if (!(devices & kKeyboard)) {
    // A token sent with this session is spent either way.
    if (*version_ >= kFirstPersistingVersion) (void)grants_->remove();
    std::lock_guard lock(shared_->mutex);
    shared_->refused = true;
    return fail(kTypingRefusedText);
  }
  if (*version_ >= kFirstPersistingVersion) {
    const char* restore_token = nullptr;
    g_variant_lookup(answer.results.get(), "restore_token", "&s", &restore_token);
    keep_restore_token(restore_token);
  }
  return {};
}

// The token just used is spent: the new one replaces it, and with none the
// next start asks again.
void RemoteDesktopInjector::keep_restore_token(const char* token) {
  Status kept = token && *token ? grants_->set(token) : grants_->remove();
  if (!kept) {
    std::fprintf(stderr, "[murmurly] the desktop's permission to type is not kept for the next start: %s\n",
                 kept.error().c_str());
  }
}

Status RemoteDesktopInjector::open_session() {
  TRY(connect());
  const std::string session = TRY(create_session());
  Status started = select_keyboard(session);
  if (started) started = start(session);
  if (!started) {
    connection_->close_session(session, params_.call_ms);
    return started;
  }
  std::lock_guard lock(shared_->mutex);
  shared_->session = session;
  return {};
}

// Called with mutex_ held.
Status RemoteDesktopInjector::ensure_session() {
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->refused) return fail(kTypingRefusedText);
    if (!shared_->session.empty()) return {};
  }
  return open_session();
}

Status RemoteDesktopInjector::begin_text(std::string_view utf8) {
  const auto characters = TRY(decode_characters(utf8, kPurpose));
  if (characters.empty()) return {};
  std::lock_guard lock(mutex_);
  return ensure_session();
}

std::optional<RemoteDesktopInjector::Refusal> RemoteDesktopInjector::send(const std::string& session,
                                                                           const std::vector<std::int32_t>& keysyms) {
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  VariantPtr no_options(g_variant_ref_sink(g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)));
  Flight flight;
  for (std::size_t i = 0; i < keysyms.size() * 2; ++i) {
    while (flight.in_flight >= std::max(1, params_.keys_in_flight)) g_main_context_iteration(context, TRUE);
    if (flight.first_refused != std::numeric_limits<std::size_t>::max()) break;
    const std::uint32_t state = i % 2 == 0 ? kPressed : kReleased;
    g_dbus_connection_call(connection_->bus(), portal::kBusName, portal::kObjectPath, kRemoteDesktop,
                           "NotifyKeyboardKeysym",
                           g_variant_new("(o@a{sv}iu)", session.c_str(), no_options.get(), keysyms[i / 2], state),
                           nullptr, G_DBUS_CALL_FLAGS_NONE, params_.call_ms, nullptr, on_key_answered,
                           new Sent{&flight, i});
    ++flight.in_flight;
  }
  while (flight.in_flight > 0) g_main_context_iteration(context, TRUE);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  if (flight.first_refused == std::numeric_limits<std::size_t>::max()) return std::nullopt;
  return Refusal{flight.first_refused, std::move(flight.error)};
}

Status RemoteDesktopInjector::type_text(std::string_view utf8) {
  const auto characters = TRY(decode_characters(utf8, kPurpose));
  if (characters.empty()) return {};
  std::vector<std::int32_t> keysyms;
  keysyms.reserve(characters.size());
  for (char32_t c : characters) keysyms.push_back(static_cast<std::int32_t>(desktop_keysym_for(c)));

  std::lock_guard lock(mutex_);
  // The desktop may have closed the session since it was last used, and its
  // Closed signal may not have come yet: a burst refused at its first key
  // typed nothing, and goes again in a new session.
  for (bool again : {false, true}) {
    TRY(ensure_session());
    std::string session;
    {
      std::lock_guard shared_lock(shared_->mutex);
      session = shared_->session;
    }
    auto refused = send(session, keysyms);
    if (!refused) return {};
    {
      std::lock_guard shared_lock(shared_->mutex);
      if (shared_->session == session) shared_->session.clear();
    }
    connection_->close_session(session, params_.call_ms);
    if (refused->index > 0 || again) {
      return fail(fmt::format("{}: the desktop stopped the typing ({})", kPurpose, refused->error));
    }
  }
  return {};
}

TypingStatus RemoteDesktopInjector::typing_status() {
  std::lock_guard lock(shared_->mutex);
  TypingStatus status;
  status.backend = kRemoteDesktopBackend;
  status.refused = shared_->refused;
  if (status.refused) status.error = kTypingRefusedText;
  return status;
}

Status RemoteDesktopInjector::ask_permission() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->refused = false;
  }
  std::lock_guard lock(mutex_);
  return ensure_session();
}

}  // namespace murmurly::platform
