/*
 * Changes environment variables for the length of a scope, and talks to the X server over a
 * connection of its own. A client comes only from connect, which gives an open display or an
 * error. Grabs and state queries wait for the server's answer, so a test can check the result
 * straight away.
 */
#include "x11_session.h"

#include <cstdlib>

namespace murmurly::testing {

namespace x11 = platform::x11;

bool have_display() {
  const char* display = std::getenv("DISPLAY");
  return display && *display;
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  // Copied at once, as setenv may invalidate the pointer. A variable that was unset stays apart
  // from an empty one, and the destructor removes it again.
  if (const char* old = std::getenv(name)) saved_ = old;
  if (value) {
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() {
  if (saved_) {
    setenv(name_.c_str(), saved_->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

Result<OtherClient> OtherClient::connect() {
  auto display = TRY(x11::open_display("test client"));
  return OtherClient(std::move(display));
}

Status OtherClient::grab(xcb_keysym_t keysym, std::uint16_t modifiers) {
  auto mapping = TRY(keyboard_mapping());
  auto keycode = mapping.find(keysym);
  if (!keycode) return fail("no key for the keysym");
  auto cookie = xcb_grab_key_checked(display_.get(), 0, display_.root, modifiers, *keycode, XCB_GRAB_MODE_ASYNC,
                                     XCB_GRAB_MODE_ASYNC);
  // Waits for the server's verdict; null means the grab was granted.
  x11::Owned<xcb_generic_error_t> error(xcb_request_check(display_.get(), cookie));
  if (error) return fail("X error " + std::to_string(error->error_code));
  return {};
}

std::uint16_t OtherClient::modifier_state() {
  x11::Owned<xcb_query_pointer_reply_t> pointer(
      xcb_query_pointer_reply(display_.get(), xcb_query_pointer(display_.get(), display_.root), nullptr));
  // The low eight bits are Shift, Lock, Control and Mod1 to Mod5; pointer buttons lie above: 0x102
  // gives 0x02.
  return pointer ? pointer->mask & 0xff : 0;
}

int OtherClient::mapping_changes() {
  // A round trip: every notification sent before it has arrived.
  x11::Owned<xcb_get_input_focus_reply_t>(
      xcb_get_input_focus_reply(display_.get(), xcb_get_input_focus(display_.get()), nullptr));
  int changes = 0;
  while (x11::Owned<xcb_generic_event_t> event{xcb_poll_for_queued_event(display_.get())}) {
    // The mask drops the bit that marks events sent by another client.
    if ((event->response_type & 0x7f) == XCB_MAPPING_NOTIFY) ++changes;
  }
  return changes;
}

Result<x11::KeyboardMapping> OtherClient::keyboard_mapping() { return x11::KeyboardMapping::read(display_.get()); }

}  // namespace murmurly::testing
