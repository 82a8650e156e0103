#include "platform/linux/portal/remote_desktop_injector.h"

#include <algorithm>
#include <cstdio>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "platform/linux/portal/portal_connection.h"
#include "platform/linux/wayland/seat_keymap.h"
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
  release_held(current_session());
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
  const auto asked = std::chrono::steady_clock::now();
  auto answer = TRY(connection_->request(kRemoteDesktop, "Start", token,
                                         g_variant_new("(os@a{sv})", session.c_str(), "", portal::options(token)),
                                         params_.dialog_ms));
  // No desktop answers that late unless someone read its dialog.
  settle_first_key_ = std::chrono::steady_clock::now() - asked >= params_.asked_after;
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

Status RemoteDesktopInjector::end_text() {
  std::lock_guard lock(mutex_);
  release_held(current_session());
  return {};
}

std::string RemoteDesktopInjector::current_session() {
  std::lock_guard lock(shared_->mutex);
  return shared_->session;
}

// Called with mutex_ held.
Status RemoteDesktopInjector::send(const std::string& session, PortalKey key, bool pressed) {
  if (pressed && past_deadline()) return fail(fmt::format("{}: Murmurly is quitting", kPurpose));
  if (settle_first_key_) {
    settle_first_key_ = false;
    std::this_thread::sleep_for(params_.settle);
  }
  const bool by_keysym = key.kind == PortalKey::Kind::keysym;
  GError* raw = nullptr;
  portal::VariantPtr reply(g_dbus_connection_call_sync(
      connection_->bus(), portal::kBusName, portal::kObjectPath, kRemoteDesktop,
      by_keysym ? "NotifyKeyboardKeysym" : "NotifyKeyboardKeycode",
      g_variant_new("(o@a{sv}iu)", session.c_str(), g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0),
                    key.value, pressed ? kPressed : kReleased),
      nullptr, G_DBUS_CALL_FLAGS_NONE, params_.call_ms, nullptr, &raw));
  if (pressed && reply) held_.push_back(key);
  if (!pressed) std::erase(held_, key);
  if (reply) return {};
  std::string error = raw && raw->message ? raw->message : "unknown error";
  if (raw) g_error_free(raw);
  return fail(std::move(error));
}

// Called with mutex_ held. Releases, last pressed first, whatever a failure
// or a stop left pressed; a desktop keeps a key of its keyboard held across
// sessions until it is released.
void RemoteDesktopInjector::release_held(const std::string& session) {
  if (session.empty()) {
    held_.clear();
    return;
  }
  while (!held_.empty()) {
    const PortalKey key = held_.back();
    // A release that fails forgets the key all the same: the session is gone.
    if (Status released = send(session, key, false); !released) {
      std::fprintf(stderr, "[murmurly] a key pressed for typing could not be released: %s\n", released.error().c_str());
    }
  }
}

// Called with mutex_ held.
std::optional<RemoteDesktopInjector::Refusal> RemoteDesktopInjector::tap_each(const std::string& session,
                                                                              const std::vector<PortalKey>& keys) {
  for (std::size_t i = 0; i < keys.size(); ++i) {
    for (bool pressed : {true, false}) {
      if (Status sent = send(session, keys[i], pressed); !sent) {
        release_held(session);
        return Refusal{i, sent.error()};
      }
    }
  }
  return std::nullopt;
}

// Called with mutex_ held. The desktop may have closed the session since it
// was last used, and its Closed signal may not have come yet: keys refused at
// their first typed nothing, and go again in a new session.
Status RemoteDesktopInjector::with_session(
    const std::function<std::optional<Refusal>(const std::string& session)>& keys) {
  for (bool again : {false, true}) {
    TRY(ensure_session());
    const std::string session = current_session();
    auto refused = keys(session);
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

Status RemoteDesktopInjector::type_text(std::string_view utf8) {
  const auto characters = TRY(decode_characters(utf8, kPurpose));
  if (characters.empty()) return {};
  std::vector<PortalKey> keys;
  keys.reserve(characters.size());
  for (char32_t c : characters) {
    keys.push_back({PortalKey::Kind::keysym, static_cast<std::int32_t>(desktop_keysym_for(c))});
  }
  std::lock_guard lock(mutex_);
  return with_session([&](const std::string& session) { return tap_each(session, keys); });
}

Status RemoteDesktopInjector::press_chord(const std::vector<PortalKey>& chord) {
  std::lock_guard lock(mutex_);
  return with_session([&](const std::string& session) -> std::optional<Refusal> {
    std::optional<Refusal> refused;
    for (std::size_t i = 0; i < chord.size() && !refused; ++i) {
      if (Status sent = send(session, chord[i], true); !sent) refused = Refusal{i, sent.error()};
    }
    release_held(session);
    return refused;
  });
}

// By key code: the left Control, Shift and Insert keys are those of every
// layout; "v" is looked up in the user's layout (GNOME adds a Latin layout
// behind one without Latin letters, so "v" is found there). A layout with no
// "v" at all pastes with Shift+Insert, which toolkits read whatever the
// layout; Ctrl+V on the key of Latin layouts is not a paste there.
Status RemoteDesktopInjector::press_paste_keys(PasteKeys keys) {
  constexpr std::int32_t kLeftControl = 29;
  constexpr std::int32_t kLeftShift = 42;
  constexpr std::int32_t kKeyV = 47;
  constexpr std::int32_t kInsert = 110;
  constexpr std::uint32_t kKeysymV = 0x76;
  std::optional<std::uint32_t> v;
  if (auto keymap = wayland::read_seat_keymap()) v = wayland::evdev_code_for(*keymap, kKeysymV);
  const auto code = [](std::int32_t value) { return PortalKey{PortalKey::Kind::keycode, value}; };
  if (!v && keys == PasteKeys::ctrl_v) return press_chord({code(kLeftShift), code(kInsert)});
  std::vector<PortalKey> chord = {code(kLeftControl)};
  if (keys == PasteKeys::ctrl_shift_v) chord.push_back(code(kLeftShift));
  chord.push_back(code(v ? static_cast<std::int32_t>(*v) : kKeyV));
  return press_chord(chord);
}

void RemoteDesktopInjector::stop_by(std::chrono::steady_clock::time_point deadline) {
  std::lock_guard lock(deadline_mutex_);
  deadline_ = deadline;
}

bool RemoteDesktopInjector::past_deadline() {
  std::lock_guard lock(deadline_mutex_);
  return deadline_ && std::chrono::steady_clock::now() >= *deadline_;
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
