/*
 * Passes typing calls to one of three backends. choose() settles the backend at the first call
 * that needs one and keeps it in current_ until end_text() clears it, so all pieces of one text go
 * the same way even if the focus moves. native() picks the way into native windows on first need
 * and caches a failure too. mutex_ guards current_, call_once guards native_.
 */
#include "platform/linux/wayland_session_injector.h"

#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "platform/linux/portal/remote_desktop_injector.h"
#include "platform/linux/typing_backend_log.h"
#include "platform/linux/wayland/wayland_injector.h"
#include "platform/linux/x11/x11_injector.h"

namespace murmurly::platform {

namespace {

constexpr std::string_view kPurposePrefix = "cannot type the text: ";

bool have_x_display() {
  const char* display = std::getenv("DISPLAY");
  return display && *display;
}

}  // namespace

WaylandSessionInjector::WaylandSessionInjector(std::shared_ptr<X11TextInjector> x11,
                                               std::shared_ptr<VirtualKeyboardInjector> keyboard,
                                               std::shared_ptr<RemoteDesktopInjector> portal)
    : x11_(std::move(x11)), keyboard_(std::move(keyboard)), portal_(std::move(portal)) {}

const WaylandSessionInjector::Native& WaylandSessionInjector::native() {
  std::call_once(chosen_, [this] {
    Status keyboard = keyboard_ ? keyboard_->available() : fail("no virtual keyboard");
    if (keyboard) {
      native_.injector = keyboard_.get();
    } else if (Status portal = portal_ ? portal_->available() : fail(""); portal) {
      native_.injector = portal_.get();
    } else {
      native_.missing = keyboard.error();
      // Both reasons, in one sentence.
      if (portal_ && portal.error().starts_with(kPurposePrefix)) {
        // The prefix is cut so that it appears once: "cannot type the text: A" and "cannot type
        // the text: B" become "cannot type the text: A, and B". A portal error without the prefix
        // is left out.
        native_.missing += fmt::format(", and {}", portal.error().substr(kPurposePrefix.size()));
      }
    }
    // Reads native_ directly, since calling native() here would enter call_once again on the same
    // flag and hang.
    log_typing_backend(status_of(native_));
  });
  return native_;
}

Result<TextInjector*> WaylandSessionInjector::choose() {
  if (!current_) {
    const bool xwayland_has_focus = x11_ && x11_->focus_is_on_a_window();
    current_ = xwayland_has_focus ? static_cast<TextInjector*>(x11_.get()) : native().injector;
  }
  // current_ stays null after a failure, so the next call looks at the focus again.
  if (!current_) return fail(native().missing);
  return current_;
}

Status WaylandSessionInjector::begin_text(std::string_view utf8) {
  std::lock_guard lock(mutex_);
  return TRY(choose())->begin_text(utf8);
}

Status WaylandSessionInjector::type_text(std::string_view utf8) {
  std::lock_guard lock(mutex_);
  return TRY(choose())->type_text(utf8);
}

Status WaylandSessionInjector::end_text() {
  std::lock_guard lock(mutex_);
  // Cleared before the backend finishes, so the next text chooses anew even if this end_text
  // fails.
  TextInjector* used = std::exchange(current_, nullptr);
  return used ? used->end_text() : Status();
}

bool WaylandSessionInjector::types_any_character() {
  std::lock_guard lock(mutex_);
  // Asking already settles the backend, which then holds until end_text().
  auto way = choose();
  return way ? (*way)->types_any_character() : true;
}

Status WaylandSessionInjector::press_paste_keys(PasteKeys keys) {
  std::lock_guard lock(mutex_);
  return TRY(choose())->press_paste_keys(keys);
}

TypingStatus WaylandSessionInjector::status_of(const Native& way) const {
  if (way.injector) return way.injector->typing_status();
  TypingStatus status;
  if (x11_ && have_x_display()) status.backend = kXTestBackend;
  status.error = way.missing;
  return status;
}

TypingStatus WaylandSessionInjector::typing_status() { return status_of(native()); }

Status WaylandSessionInjector::ask_permission() {
  TextInjector* way = native().injector;
  return way ? way->ask_permission() : Status();
}

void WaylandSessionInjector::stop_by(std::chrono::steady_clock::time_point deadline) {
  // Takes no lock, so the deadline reaches the portal even while a type_text call holds mutex_.
  if (portal_) portal_->stop_by(deadline);
}

bool in_wayland_session() {
  const char* display = std::getenv("WAYLAND_DISPLAY");
  return display && *display;
}

}  // namespace murmurly::platform
