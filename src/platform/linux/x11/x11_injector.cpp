#include "platform/linux/x11/x11_injector.h"

#include <X11/keysym.h>
#include <poll.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "platform/linux/typed_characters.h"
#include "platform/linux/typing_backend_log.h"
#include "platform/linux/x11/x11_xkb.h"

namespace murmurly::platform {

namespace {

constexpr const char* kPurpose = "cannot type the text";
// How long a busy application may take to confirm that it has read the keys.
constexpr auto kPingPatience = std::chrono::seconds(2);
// For an application that cannot confirm it: time enough to read a burst of keys.
constexpr auto kUnconfirmedSettle = std::chrono::milliseconds(100);
// Enough to reach a client window under any window manager's frames.
constexpr int kFrameDepth = 3;
// How long typing waits for the user to let go of the shortcut's keys.
constexpr auto kKeyReleasePatience = std::chrono::seconds(3);
constexpr auto kKeyReleasePoll = std::chrono::milliseconds(10);

bool has_property(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t property) {
  auto cookie = xcb_get_property(connection, 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 0);
  x11::Owned<xcb_get_property_reply_t> reply(xcb_get_property_reply(connection, cookie, nullptr));
  return reply && reply->type != XCB_ATOM_NONE;
}

std::vector<xcb_window_t> children_of(xcb_connection_t* connection, xcb_window_t window) {
  x11::Owned<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(connection, xcb_query_tree(connection, window), nullptr));
  if (!tree) return {};
  const xcb_window_t* children = xcb_query_tree_children(tree.get());
  return {children, children + xcb_query_tree_children_length(tree.get())};
}

// Under a reparenting window manager the focused top-level is its frame, and
// the application's window (the one with WM_STATE) sits inside.
std::optional<xcb_window_t> client_below(xcb_connection_t* connection, xcb_window_t frame, xcb_atom_t wm_state,
                                         int depth) {
  const auto children = children_of(connection, frame);
  for (xcb_window_t child : children) {
    if (has_property(connection, child, wm_state)) return child;
  }
  if (depth <= 1) return std::nullopt;
  for (xcb_window_t child : children) {
    if (auto found = client_below(connection, child, wm_state, depth - 1)) return found;
  }
  return std::nullopt;
}

// The row a lent key code has in the mapping: the character unshifted and
// shifted alike, so that a held Shift key cannot change it.
xcb_keysym_t lent_row_entry(xcb_keysym_t keysym, std::size_t column) { return column < 2 ? keysym : XCB_NO_SYMBOL; }

// A key of the current layout that types a character by itself or with Shift.
// Using it changes nothing in the keyboard mapping, which every X client
// would have to reload.
struct HomeKey {
  xcb_keycode_t keycode = 0;
  bool shifted = false;
};
using HomeKeys = std::unordered_map<xcb_keysym_t, HomeKey>;

// Codes lent earlier look like keys of the layout, but their characters may
// change within the burst: they are left out.
HomeKeys home_keys(const x11::KeyboardMapping& mapping, bool with_shift, std::span<const xcb_keycode_t> lent) {
  HomeKeys keys;
  const std::size_t columns = with_shift ? std::min<std::size_t>(2, mapping.keysyms_per_keycode()) : 1;
  // Unshifted keys first: they win where a character is on two keys.
  for (std::size_t column = 0; column < columns; ++column) {
    for (unsigned code = mapping.min_keycode(); code <= mapping.max_keycode(); ++code) {
      if (std::ranges::find(lent, code) != lent.end()) continue;
      const xcb_keysym_t keysym = mapping.row(static_cast<xcb_keycode_t>(code))[column];
      if (keysym != XCB_NO_SYMBOL) keys.try_emplace(keysym, HomeKey{static_cast<xcb_keycode_t>(code), column == 1});
    }
  }
  return keys;
}

std::optional<xcb_keycode_t> shift_key(xcb_connection_t* connection, const x11::KeyboardMapping& mapping) {
  for (xcb_keysym_t keysym : {xcb_keysym_t{XK_Shift_L}, xcb_keysym_t{XK_Shift_R}}) {
    auto keycode = mapping.find(keysym);
    if (keycode && x11::modifier_mask_of(connection, *keycode) == XCB_MOD_MASK_SHIFT) return keycode;
  }
  return std::nullopt;
}

// Whether any key is down. A held modifier makes the target read typed
// characters as its own shortcuts (Ctrl+W closes a tab), and while a grabbed
// shortcut key is down its grab sends every key event, typed ones too, to
// the program that grabbed it instead of the focused window.
bool any_key_held(xcb_connection_t* connection) {
  x11::Owned<xcb_query_keymap_reply_t> keys(xcb_query_keymap_reply(connection, xcb_query_keymap(connection), nullptr));
  return keys && std::ranges::any_of(keys->keys, [](std::uint8_t bits) { return bits != 0; });
}

// A quick reply can be ready while the shortcut that stopped the recording
// is still being let go of.
Status wait_until_keys_released(xcb_connection_t* connection) {
  const auto deadline = std::chrono::steady_clock::now() + kKeyReleasePatience;
  while (any_key_held(connection)) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return fail(fmt::format("{}: a key is still held down", kPurpose));
    }
    std::this_thread::sleep_for(kKeyReleasePoll);
  }
  return {};
}

void fake_key(xcb_connection_t* connection, std::uint8_t type, xcb_keycode_t keycode) {
  xcb_test_fake_input(connection, type, keycode, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
}

// One character to type: on a key of the layout, or on the code lent to one
// of the burst's characters.
struct Press {
  HomeKey home;
  std::optional<std::size_t> lent_index;
};

struct Burst {
  std::vector<xcb_keysym_t> to_lend;  // distinct
  std::vector<Press> presses;
};

// Takes characters from the front of `rest` while the ones without a key of
// their own fit into `capacity` lent codes: usually all of them.
Burst next_burst(std::span<const char32_t>& rest, const HomeKeys& home, std::size_t capacity) {
  Burst burst;
  std::size_t taken = 0;
  for (; taken < rest.size(); ++taken) {
    const xcb_keysym_t keysym = keysym_for(rest[taken]);
    if (auto own = home.find(keysym); own != home.end()) {
      burst.presses.push_back({own->second, std::nullopt});
      continue;
    }
    auto known = std::ranges::find(burst.to_lend, keysym);
    if (known == burst.to_lend.end()) {
      if (burst.to_lend.size() == capacity) break;
      burst.to_lend.push_back(keysym);
      known = burst.to_lend.end() - 1;
    }
    burst.presses.push_back({{}, static_cast<std::size_t>(known - burst.to_lend.begin())});
  }
  rest = rest.subspan(taken);
  return burst;
}

// The server may echo a lent row differently (e.g. with the first group
// repeated as the second), but never with another character in it.
bool still_shows(const x11::KeyboardMapping& mapping, xcb_keycode_t keycode, xcb_keysym_t keysym) {
  auto row = mapping.row(keycode);
  return !row.empty() && row[0] == keysym &&
         std::ranges::all_of(row, [keysym](xcb_keysym_t entry) { return entry == keysym || entry == XCB_NO_SYMBOL; });
}

}  // namespace

X11TextInjector::~X11TextInjector() {
  std::lock_guard lock(mutex_);
  (void)give_back_locked();
}

Status X11TextInjector::type_text(std::string_view utf8) {
  const auto scalars = TRY(decode_characters(utf8, kPurpose));
  if (scalars.empty()) return {};
  std::lock_guard lock(mutex_);
  TRY(connect());
  xcb_connection_t* connection = display_->get();
  TRY(wait_until_keys_released(connection));
  if (on_xwayland_ && !xtest_keyboard_active_) make_xtest_keyboard_active();

  const auto mapping = TRY(x11::KeyboardMapping::read(connection));
  // A lent code that another program has changed meanwhile is no longer ours.
  std::erase_if(lent_, [&](const Lent& l) { return !still_shows(mapping, l.keycode, l.keysym); });
  auto free = mapping.unused_keycodes();
  const std::size_t capacity = free.size() + lent_.size();
  const auto shift = shift_key(connection, mapping);
  std::vector<xcb_keycode_t> lent_codes;
  for (const auto& l : lent_) lent_codes.push_back(l.keycode);
  const auto home = keyboard_is_plain(mapping) ? home_keys(mapping, shift.has_value(), lent_codes) : HomeKeys{};

  for (std::span<const char32_t> rest(scalars); !rest.empty();) {
    const Burst burst = next_burst(rest, home, capacity);
    if (burst.presses.empty()) {
      return fail(fmt::format("{}: the keyboard mapping has no unused key code to type with", kPurpose));
    }
    const auto lent = TRY(lend(burst.to_lend, free, mapping.keysyms_per_keycode()));
    for (const Press& press : burst.presses) {
      const xcb_keycode_t keycode = press.lent_index ? lent[*press.lent_index] : press.home.keycode;
      if (press.home.shifted) fake_key(connection, XCB_KEY_PRESS, *shift);
      fake_key(connection, XCB_KEY_PRESS, keycode);
      fake_key(connection, XCB_KEY_RELEASE, keycode);
      if (press.home.shifted) fake_key(connection, XCB_KEY_RELEASE, *shift);
    }
    xcb_flush(connection);
    // The target looks a key code up when it reads the event, not when it
    // was sent: no lent code may change before that.
    if (!burst.to_lend.empty()) wait_until_target_has_read();
  }
  return {};
}

// The keys of the layout that give Control, Shift and "v" (evdev's places
// for the modifiers where the mapping has none). A layout without "v" pastes
// with Shift+Insert, which toolkits read whatever the layout.
Status X11TextInjector::press_paste_keys(PasteKeys keys) {
  constexpr xcb_keycode_t kEvdevControl = 37;
  constexpr xcb_keycode_t kEvdevShift = 50;
  constexpr xcb_keycode_t kEvdevV = 55;
  constexpr xcb_keycode_t kEvdevInsert = 118;
  std::lock_guard lock(mutex_);
  TRY(connect());
  xcb_connection_t* connection = display_->get();
  TRY(wait_until_keys_released(connection));
  if (on_xwayland_ && !xtest_keyboard_active_) make_xtest_keyboard_active();
  const auto mapping = TRY(x11::KeyboardMapping::read(connection));
  const xcb_keycode_t shift = mapping.find(XK_Shift_L).value_or(kEvdevShift);
  const auto v = mapping.find(XK_v);
  std::vector<xcb_keycode_t> chord;
  if (!v && keys == PasteKeys::ctrl_v) {
    chord = {shift, mapping.find(XK_Insert).value_or(kEvdevInsert)};
  } else {
    chord = {mapping.find(XK_Control_L).value_or(kEvdevControl)};
    if (keys == PasteKeys::ctrl_shift_v) chord.push_back(shift);
    chord.push_back(v.value_or(kEvdevV));
  }
  for (xcb_keycode_t key : chord) fake_key(connection, XCB_KEY_PRESS, key);
  for (auto key = chord.rbegin(); key != chord.rend(); ++key) fake_key(connection, XCB_KEY_RELEASE, *key);
  // A round trip: the server has handled the keys.
  x11::Owned<xcb_get_input_focus_reply_t>(
      xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
  return {};
}

// What the keyboard mapping says a key types holds in the first group with
// no modifier in effect; Num Lock aside, which only concerns the keypad.
bool X11TextInjector::keyboard_is_plain(const x11::KeyboardMapping& mapping) {
  if (!xkb_) return false;
  xcb_connection_t* connection = display_->get();
  x11::Owned<xcb_xkb_get_state_reply_t> state(
      xcb_xkb_get_state_reply(connection, xcb_xkb_get_state(connection, XCB_XKB_ID_USE_CORE_KBD), nullptr));
  if (!state) return false;
  auto num_lock = mapping.find(XK_Num_Lock);
  const std::uint16_t num_lock_mask = num_lock ? x11::modifier_mask_of(connection, *num_lock) : 0;
  return state->group == 0 && (state->mods & ~num_lock_mask) == 0;
}

void X11TextInjector::make_xtest_keyboard_active() {
  xcb_connection_t* connection = display_->get();
  auto mapping = x11::KeyboardMapping::read(connection);
  if (!mapping) return;
  // Shift alone types nothing in any application; evdev's Shift key where
  // the mapping read has none.
  constexpr xcb_keycode_t kEvdevShift = 50;
  const xcb_keycode_t shift = mapping->find(XK_Shift_L).value_or(kEvdevShift);
  fake_key(connection, XCB_KEY_PRESS, shift);
  fake_key(connection, XCB_KEY_RELEASE, shift);
  // A round trip: the server has handled the keys, and switched mappings.
  x11::Owned<xcb_get_input_focus_reply_t>(
      xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
  xtest_keyboard_active_ = true;
}

Status X11TextInjector::end_text() {
  std::lock_guard lock(mutex_);
  xtest_keyboard_active_ = false;
  return give_back_locked();
}

TypingStatus X11TextInjector::typing_status() {
  TypingStatus status;
  const char* display = std::getenv("DISPLAY");
  if (display && *display) {
    status.backend = kXTestBackend;
  } else {
    status.error = fmt::format("{}: no X11 display (DISPLAY is not set)", kPurpose);
  }
  std::call_once(logged_, [&] { log_typing_backend(status); });
  return status;
}

bool X11TextInjector::focus_is_on_a_window() {
  std::lock_guard lock(mutex_);
  if (!connect()) return false;
  return focused_client().has_value();
}

Status X11TextInjector::connect() {
  if (display_ && !display_->broken()) return {};
  display_.reset();
  lent_.clear();  // a lost connection cannot give anything back
  auto display = TRY(x11::open_display(kPurpose));
  if (!x11::has_extension(display.get(), &xcb_test_id)) {
    return fail(fmt::format("{}: the X11 display \"{}\" lacks the XTEST extension", kPurpose, display.name));
  }
  xkb_ = false;
  if (x11::has_extension(display.get(), &xcb_xkb_id)) {
    x11::Owned<xcb_xkb_use_extension_reply_t> use(xcb_xkb_use_extension_reply(
        display.get(), xcb_xkb_use_extension(display.get(), XCB_XKB_MAJOR_VERSION, XCB_XKB_MINOR_VERSION), nullptr));
    xkb_ = use && use->supported;
  }
  wm_protocols_ = x11::intern_atom(display.get(), "WM_PROTOCOLS");
  wm_state_ = x11::intern_atom(display.get(), "WM_STATE");
  net_wm_ping_ = x11::intern_atom(display.get(), "_NET_WM_PING");
  display_ = std::move(display);
  return {};
}

Result<std::vector<xcb_keycode_t>> X11TextInjector::lend(std::span<const xcb_keysym_t> keysyms,
                                                         std::vector<xcb_keycode_t>& free, std::uint8_t width) {
  const std::uint64_t now = ++clock_;
  std::vector<xcb_keycode_t> keycodes(keysyms.size(), 0);
  for (std::size_t i = 0; i < keysyms.size(); ++i) {
    auto lent = std::ranges::find(lent_, keysyms[i], &Lent::keysym);
    if (lent == lent_.end()) continue;
    lent->last_used = now;
    keycodes[i] = lent->keycode;
  }
  std::vector<Lent> changes;
  for (std::size_t i = 0; i < keysyms.size(); ++i) {
    if (keycodes[i] != 0) continue;
    Lent* slot = nullptr;
    if (!free.empty()) {
      lent_.push_back({free.front()});
      free.erase(free.begin());
      slot = &lent_.back();
    } else {
      // The code used longest ago that this burst does not need.
      for (auto& candidate : lent_) {
        if (candidate.last_used < now && (!slot || candidate.last_used < slot->last_used)) slot = &candidate;
      }
    }
    if (!slot) return fail(fmt::format("{}: no key code left to type with", kPurpose));
    slot->keysym = keysyms[i];
    slot->last_used = now;
    keycodes[i] = slot->keycode;
    changes.push_back(*slot);
  }
  TRY(remap(changes, width));
  return keycodes;
}

Status X11TextInjector::give_back_locked() {
  if (lent_.empty()) return {};
  auto lent = std::exchange(lent_, {});
  if (!display_ || display_->broken()) return {};
  const auto mapping = TRY(x11::KeyboardMapping::read(display_->get()));
  std::vector<Lent> changes;
  for (const auto& l : lent) {
    if (still_shows(mapping, l.keycode, l.keysym)) changes.push_back({l.keycode, XCB_NO_SYMBOL});
  }
  return remap(changes, mapping.keysyms_per_keycode());
}

// Each request notifies every X client, so adjacent key codes go together.
Status X11TextInjector::remap(std::span<const Lent> changes, std::uint8_t width) {
  xcb_connection_t* connection = display_->get();
  std::vector<Lent> sorted(changes.begin(), changes.end());
  std::ranges::sort(sorted, {}, &Lent::keycode);

  std::vector<xcb_void_cookie_t> cookies;
  for (std::size_t first = 0; first < sorted.size();) {
    std::size_t count = 1;
    while (first + count < sorted.size() &&
           std::size_t{sorted[first + count].keycode} == sorted[first].keycode + count) {
      ++count;
    }
    std::vector<xcb_keysym_t> rows;
    for (std::size_t i = 0; i < count; ++i) {
      for (std::size_t column = 0; column < width; ++column) {
        rows.push_back(lent_row_entry(sorted[first + i].keysym, column));
      }
    }
    cookies.push_back(xcb_change_keyboard_mapping_checked(connection, static_cast<std::uint8_t>(count),
                                                          sorted[first].keycode, width, rows.data()));
    first += count;
  }
  std::optional<std::uint8_t> error_code;
  for (auto cookie : cookies) {
    x11::Owned<xcb_generic_error_t> error(xcb_request_check(connection, cookie));
    if (error && !error_code) error_code = error->error_code;
  }
  if (display_->broken()) return fail(fmt::format("{}: the connection to the X11 display was lost", kPurpose));
  if (error_code) {
    return fail(fmt::format("{}: the X11 display refused to change the keyboard mapping (error {})", kPurpose,
                            *error_code));
  }
  return {};
}

// Events are read in order, so once the focused application answers a ping
// sent after the keys, it has read the keys. Applications that do not take
// part in the window manager's ping protocol get a fixed while instead.
void X11TextInjector::wait_until_target_has_read() {
  const auto deadline = std::chrono::steady_clock::now() + kPingPatience;
  auto target = focused_client();
  if (!target || !answers_ping(*target)) {
    std::this_thread::sleep_for(kUnconfirmedSettle);
    return;
  }
  xcb_connection_t* connection = display_->get();
  // The answer goes to the root window; listen there only while waiting.
  const std::uint32_t listen = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
  const std::uint32_t silence = XCB_EVENT_MASK_NO_EVENT;
  xcb_change_window_attributes(connection, display_->root, XCB_CW_EVENT_MASK, &listen);

  const std::uint32_t cookie = next_ping_++;
  xcb_client_message_event_t ping;
  std::memset(&ping, 0, sizeof ping);
  ping.response_type = XCB_CLIENT_MESSAGE;
  ping.format = 32;
  ping.window = *target;
  ping.type = wm_protocols_;
  ping.data.data32[0] = net_wm_ping_;
  ping.data.data32[1] = cookie;
  ping.data.data32[2] = *target;
  xcb_send_event(connection, 0, *target, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&ping));
  xcb_flush(connection);

  (void)await_pong(cookie, deadline);
  xcb_change_window_attributes(connection, display_->root, XCB_CW_EVENT_MASK, &silence);
  xcb_flush(connection);
}

bool X11TextInjector::await_pong(std::uint32_t cookie, std::chrono::steady_clock::time_point deadline) {
  xcb_connection_t* connection = display_->get();
  while (true) {
    while (x11::Owned<xcb_generic_event_t> event{xcb_poll_for_event(connection)}) {
      if ((event->response_type & 0x7f) != XCB_CLIENT_MESSAGE) continue;
      const auto* message = reinterpret_cast<const xcb_client_message_event_t*>(event.get());
      if (message->type == wm_protocols_ && message->format == 32 && message->data.data32[0] == net_wm_ping_ &&
          message->data.data32[1] == cookie) {
        return true;
      }
    }
    if (display_->broken()) return false;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd readable{xcb_get_file_descriptor(connection), POLLIN, 0};
    ::poll(&readable, 1, static_cast<int>(left.count()));
  }
}

std::optional<xcb_window_t> X11TextInjector::focused_client() {
  xcb_connection_t* connection = display_->get();
  x11::Owned<xcb_get_input_focus_reply_t> focus(
      xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
  if (!focus || focus->focus == XCB_NONE || focus->focus == XCB_INPUT_FOCUS_POINTER_ROOT ||
      focus->focus == display_->root) {
    return std::nullopt;
  }
  xcb_window_t window = focus->focus;
  while (true) {
    if (has_property(connection, window, wm_state_)) return window;
    x11::Owned<xcb_query_tree_reply_t> tree(
        xcb_query_tree_reply(connection, xcb_query_tree(connection, window), nullptr));
    if (!tree) return std::nullopt;
    if (tree->parent == display_->root || tree->parent == XCB_NONE) break;
    window = tree->parent;
  }
  return client_below(connection, window, wm_state_, kFrameDepth);
}

bool X11TextInjector::answers_ping(xcb_window_t window) {
  xcb_connection_t* connection = display_->get();
  auto cookie = xcb_get_property(connection, 0, window, wm_protocols_, XCB_ATOM_ATOM, 0, 64);
  x11::Owned<xcb_get_property_reply_t> reply(xcb_get_property_reply(connection, cookie, nullptr));
  if (!reply || reply->format != 32) return false;
  const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply.get()));
  const int count = xcb_get_property_value_length(reply.get()) / 4;
  return std::find(atoms, atoms + count, net_wm_ping_) != atoms + count;
}

}  // namespace murmurly::platform
