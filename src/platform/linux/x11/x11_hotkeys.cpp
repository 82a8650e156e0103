/*
 * Turns shortcuts into key grabs on the root window and calls their handlers when the keys go down
 * and up. Registration connects on demand, finds the key code, grabs it and records it in grabs_;
 * the listener thread matches incoming key events against that list. registration_mutex_ covers a
 * whole registration or shutdown, waits for the server included, while grabs_mutex_ is held just
 * long enough to touch the list. Once shut down, the service accepts no more registrations.
 */
#include "platform/linux/x11/x11_hotkeys.h"

#include <X11/keysym.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "platform/linux/x11/x11_xkb.h"

namespace murmurly::platform {

namespace {

constexpr const char* kPurpose = "cannot register the shortcut";
// The core protocol's BadAccess, which a key grab gets when another client already holds the same
// combination.
constexpr std::uint8_t kBadAccess = 10;

xcb_keysym_t keysym_of(const hotkey::Key& key) {
  using Kind = hotkey::Key::Kind;
  switch (key.kind) {
    case Kind::letter:
      // The value is used as an offset: 'c' gives XK_a + 2, which is XK_c. Function keys count
      // from 1, so 5 gives XK_F5.
      return XK_a + (key.value - 'a');
    case Kind::digit:
      return XK_0 + (key.value - '0');
    case Kind::function:
      return XK_F1 + (key.value - 1);
    case Kind::space:
      return XK_space;
    case Kind::enter:
      return XK_Return;
    case Kind::tab:
      return XK_Tab;
    case Kind::escape:
      return XK_Escape;
    case Kind::slash:
      return XK_slash;
    case Kind::backslash:
      return XK_backslash;
    case Kind::backquote:
      return XK_grave;
  }
  return XCB_NO_SYMBOL;
}

// The usual modifier layout of X servers: Alt on Mod1, Super on Mod4.
std::uint16_t modifier_mask(const hotkey::Modifiers& modifiers) {
  // Control with option gives 4 | 8 = 12.
  std::uint16_t mask = 0;
  if (modifiers.shift) mask |= XCB_MOD_MASK_SHIFT;
  if (modifiers.control) mask |= XCB_MOD_MASK_CONTROL;
  if (modifiers.option) mask |= XCB_MOD_MASK_1;
  if (modifiers.command) mask |= XCB_MOD_MASK_4;
  return mask;
}

// Without this a held key arrives as a stream of release/press pairs.
void ask_for_detectable_auto_repeat(xcb_connection_t* connection) {
  if (!x11::has_extension(connection, &xcb_xkb_id)) return;
  // The server accepts other XKB requests only after this handshake. Failure is quiet, since
  // shortcuts can be grabbed without the extension.
  x11::Owned<xcb_xkb_use_extension_reply_t> use(xcb_xkb_use_extension_reply(
      connection, xcb_xkb_use_extension(connection, XCB_XKB_MAJOR_VERSION, XCB_XKB_MINOR_VERSION), nullptr));
  if (!use || !use->supported) return;
  const std::uint32_t flag = XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT;
  x11::Owned<xcb_xkb_per_client_flags_reply_t> flags(xcb_xkb_per_client_flags_reply(
      connection, xcb_xkb_per_client_flags(connection, XCB_XKB_ID_USE_CORE_KBD, flag, flag, 0, 0, 0), nullptr));
}

}  // namespace

X11HotkeyService::~X11HotkeyService() { shut_down(); }

Status X11HotkeyService::register_shortcut(const hotkey::Shortcut& shortcut, Handler handler) {
  std::lock_guard registration(registration_mutex_);
  if (shut_down_) return fail(fmt::format("{}: the application is shutting down", kPurpose));
  TRY(connect());

  Grab wanted{shortcut, 0, modifier_mask(shortcut.modifiers), std::make_shared<const Handler>(std::move(handler))};
  {
    std::lock_guard lock(grabs_mutex_);
    // A shortcut registered twice keeps its one grab and its held state; only the handler changes,
    // so a release still to come goes to the new one.
    auto existing = std::ranges::find(grabs_, shortcut, &Grab::shortcut);
    if (existing != grabs_.end()) {
      existing->handler = wanted.handler;
      return {};
    }
  }
  // Read anew for each registration; the key code found now stays with the grab even if the layout
  // changes later.
  auto mapping = TRY(x11::KeyboardMapping::read(display_->get()));
  auto keycode = mapping.find(keysym_of(shortcut.key));
  if (!keycode) {
    return fail(fmt::format("{} {}: no key of this keyboard types {}", kPurpose, hotkey::describe(shortcut),
                            hotkey::describe(shortcut.key)));
  }
  wanted.keycode = *keycode;
  // Recorded only after the server has granted it, so a refused shortcut leaves nothing in grabs_.
  TRY(grab(wanted));
  std::lock_guard lock(grabs_mutex_);
  grabs_.push_back(std::move(wanted));
  return {};
}

Status X11HotkeyService::unregister_shortcut(const hotkey::Shortcut& shortcut) {
  std::lock_guard registration(registration_mutex_);
  std::optional<Grab> removed;
  {
    std::lock_guard lock(grabs_mutex_);
    auto found = std::ranges::find(grabs_, shortcut, &Grab::shortcut);
    if (found != grabs_.end()) {
      // Moved out of the list so that ungrab can wait for the server without holding up the
      // listener on grabs_mutex_.
      removed = std::move(*found);
      grabs_.erase(found);
    }
  }
  if (!removed) return fail(fmt::format("the shortcut {} is not registered", hotkey::describe(shortcut)));
  if (display_ && !display_->broken()) ungrab(*removed);
  return {};
}

void X11HotkeyService::shut_down() {
  std::lock_guard registration(registration_mutex_);
  shut_down_ = true;
  disconnect();
}

Status X11HotkeyService::connect() {
  if (display_ && !display_->broken()) return {};
  // A lost connection took its grabs with it.
  disconnect();

  auto display = TRY(x11::open_display(kPurpose));
  xcb_connection_t* connection = display.get();
  ask_for_detectable_auto_repeat(connection);

  auto mapping = TRY(x11::KeyboardMapping::read(connection));
  auto num_lock = mapping.find(XK_Num_Lock);
  // With Num Lock on Mod2 this is 2 | 16 = 18; without a Num Lock key it is 2, Caps Lock alone.
  lock_modifiers_ = XCB_MOD_MASK_LOCK | (num_lock ? x11::modifier_mask_of(connection, *num_lock) : 0);

  // An invisible window of our own, only to wake the listener for shutdown.
  wake_window_ = xcb_generate_id(connection);
  xcb_create_window(connection, XCB_COPY_FROM_PARENT, wake_window_, display.root, 0, 0, 1, 1, 0,
                    XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
  xcb_flush(connection);

  // Moving the Display keeps the raw connection pointer valid. The thread starts last because it
  // reads members set above, and stopping_ may still be true from an earlier disconnect.
  display_ = std::move(display);
  stopping_ = false;
  listener_ = std::thread([this, connection] { listen(connection); });
  return {};
}

void X11HotkeyService::disconnect() {
  if (display_) {
    xcb_connection_t* connection = display_->get();
    std::vector<Grab> grabs;
    {
      std::lock_guard lock(grabs_mutex_);
      // From here on the listener finds no grab to match, so key events still queued start no
      // handler.
      grabs.swap(grabs_);
    }
    // On a broken connection xcb_wait_for_event returns null and the listener ends without being
    // woken.
    if (!display_->broken()) {
      for (const auto& g : grabs) ungrab(g);
      // Set before the event goes out, because the listener looks at the flag only when a client
      // message arrives.
      stopping_ = true;
      xcb_client_message_event_t wake;
      std::memset(&wake, 0, sizeof wake);
      wake.response_type = XCB_CLIENT_MESSAGE;
      wake.format = 32;
      wake.window = wake_window_;
      wake.type = XCB_ATOM_NONE;
      // With an empty event mask the server delivers to the client that created the window, which
      // is this connection.
      xcb_send_event(connection, 0, wake_window_, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&wake));
      xcb_flush(connection);
    }
  }
  if (listener_.joinable()) {
    if (listener_.get_id() == std::this_thread::get_id()) {
      listener_.detach();  // a handler shutting the service down: the loop ends on its own
    } else {
      listener_.join();
    }
  }
  display_.reset();
}

// X matches grabs on the exact modifier state, so the combination is grabbed
// once for every state of Caps Lock and Num Lock.
std::vector<std::uint16_t> X11HotkeyService::lock_variants(std::uint16_t modifiers) const {
  const std::uint16_t caps_lock = XCB_MOD_MASK_LOCK;
  const auto num_lock = static_cast<std::uint16_t>(lock_modifiers_ & ~caps_lock);
  // For Control (4) with Num Lock on 16 the variants are 4, 6, 20 and 22; without a Num Lock
  // modifier just 4 and 6.
  std::vector<std::uint16_t> variants = {modifiers, static_cast<std::uint16_t>(modifiers | caps_lock)};
  if (num_lock != 0) {
    variants.push_back(static_cast<std::uint16_t>(modifiers | num_lock));
    variants.push_back(static_cast<std::uint16_t>(modifiers | caps_lock | num_lock));
  }
  return variants;
}

Status X11HotkeyService::grab(const Grab& wanted) {
  xcb_connection_t* connection = display_->get();
  std::vector<xcb_void_cookie_t> cookies;
  for (std::uint16_t modifiers : lock_variants(wanted.modifiers)) {
    // All requests go out before the first answer is awaited. The asynchronous modes keep the
    // keyboard from freezing while a grabbed key is down.
    cookies.push_back(xcb_grab_key_checked(connection, 0, display_->root, modifiers, wanted.keycode,
                                           XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
  }
  // The server answers every grab; an error comes back for this request
  // alone, so a taken combination is known before we report success.
  std::optional<std::uint8_t> error_code;
  for (auto cookie : cookies) {
    x11::Owned<xcb_generic_error_t> error(xcb_request_check(connection, cookie));
    if (error && !error_code) error_code = error->error_code;
  }
  if (!error_code) {
    // A lost connection yields no error object either, so the absence of errors alone does not
    // prove success.
    if (display_->broken()) return fail(fmt::format("{}: the connection to the X11 display was lost", kPurpose));
    return {};
  }
  // Some of the variants may have been granted; they are released so that a failed registration
  // holds nothing. This touches only our own client's grabs.
  ungrab(wanted);
  const std::string name = hotkey::describe(wanted.shortcut);
  if (*error_code == kBadAccess) return fail(fmt::format("the shortcut {} is already taken by another application", name));
  return fail(fmt::format("{} {}: the X11 display refused it (error {})", kPurpose, name, *error_code));
}

void X11HotkeyService::ungrab(const Grab& grab) {
  xcb_connection_t* connection = display_->get();
  std::vector<xcb_void_cookie_t> cookies;
  for (std::uint16_t modifiers : lock_variants(grab.modifiers)) {
    cookies.push_back(xcb_ungrab_key_checked(connection, grab.keycode, display_->root, modifiers));
  }
  // Waiting for the answers means the combination is free for others on return.
  for (auto cookie : cookies) x11::Owned<xcb_generic_error_t>(xcb_request_check(connection, cookie));
}

void X11HotkeyService::listen(xcb_connection_t* connection) {
  while (x11::Owned<xcb_generic_event_t> event{xcb_wait_for_event(connection)}) {
    // The top bit marks events made with xcb_send_event: our wake message arrives as 33 + 128 =
    // 161 and is read as 33.
    switch (event->response_type & 0x7f) {
      case XCB_KEY_PRESS:
      case XCB_KEY_RELEASE: {
        // Press and release events share one layout, so a single cast serves both.
        auto* key = reinterpret_cast<xcb_key_press_event_t*>(event.get());
        on_key((event->response_type & 0x7f) == XCB_KEY_PRESS, key->detail, key->state);
        break;
      }
      case XCB_CLIENT_MESSAGE:
        if (stopping_) return;
        break;
      default:
        break;
    }
  }
}

void X11HotkeyService::on_key(bool press, xcb_keycode_t keycode, std::uint16_t state) {
  // Keeps the eight modifier bits, dropping mouse buttons and the keyboard group above them, then
  // the lock bits: Control with Num Lock, 0x14, becomes 0x04 when lock_modifiers_ is 0x12.
  const auto modifiers = static_cast<std::uint16_t>(state & 0xff & ~lock_modifiers_);
  std::shared_ptr<const Handler> handler;
  {
    std::lock_guard lock(grabs_mutex_);
    for (auto& g : grabs_) {
      // Several shortcuts may share a key code: a press is told apart by its modifiers, a release
      // by which grab is held.
      if (g.keycode != keycode) continue;
      if (press) {
        if (g.modifiers != modifiers) continue;
        // Key repeat: the key is still down, this is no new press.
        if (g.held) return;
        g.held = true;
      } else {
        // Modifiers may already be up when the key is let go.
        if (!g.held) continue;
        g.held = false;
      }
      // The copy keeps the handler alive if the shortcut is unregistered or given another handler
      // before the call ends.
      handler = g.handler;
      break;
    }
  }
  // Called on the listener thread, so the next key event waits until it returns. grabs_mutex_ is
  // released by then; a handler that changes shortcuts would otherwise block on a mutex its own
  // thread holds.
  if (handler) (*handler)(press ? KeyState::pressed : KeyState::released);
}

}  // namespace murmurly::platform
