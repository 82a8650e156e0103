/*
 * Forwards each clipboard operation to one backend, which the first operation opens and later ones
 * reuse. The mutex guards the choice, not the operations: the backend is called after the lock has
 * been released. Only a successful choice is kept, so after a failure the next operation tries
 * again.
 */
#include "platform/linux/clipboard/session_clipboard.h"

#include <cstdlib>

#include <fmt/format.h>

#include "platform/linux/wayland/data_control_clipboard.h"
#include "platform/linux/x11/x11_clipboard.h"

namespace murmurly::platform {

namespace {

// A variable set to the empty string counts as not set.
bool is_set(const char* variable) {
  const char* value = std::getenv(variable);
  return value && *value;
}

Result<std::unique_ptr<Clipboard>> choose() {
  std::string wayland_reason = "WAYLAND_DISPLAY is not set";
  if (is_set("WAYLAND_DISPLAY")) {
    auto data_control = DataControlClipboard::open();
    if (data_control) return std::unique_ptr<Clipboard>(std::move(*data_control));
    wayland_reason = std::move(data_control).error();
  }
  // The Wayland reason is reported only here; once DISPLAY is set, a failure carries the X11 error
  // instead.
  if (!is_set("DISPLAY")) {
    return fail(fmt::format("cannot paste: this desktop gives no clipboard to paste through ({}; no X11 display)",
                            wayland_reason));
  }
  auto x11 = X11Clipboard::open();
  if (!x11) return fail(std::move(x11).error());
  return std::unique_ptr<Clipboard>(std::move(*x11));
}

}  // namespace

// The pointer stays valid without the lock because chosen_ is never replaced once filled.
Result<Clipboard*> SessionClipboard::chosen() {
  std::lock_guard lock(mutex_);
  if (!chosen_) chosen_ = TRY(choose());
  return chosen_.get();
}

// Asking for the name opens nothing: it is empty until an operation has chosen a backend.
std::string_view SessionClipboard::backend() const {
  std::lock_guard lock(mutex_);
  return chosen_ ? chosen_->backend() : std::string_view{};
}

Result<ClipboardContent> SessionClipboard::read() { return TRY(chosen())->read(); }

Status SessionClipboard::offer(ClipboardContent content) { return TRY(chosen())->offer(std::move(content)); }

Status SessionClipboard::mark_paste() { return TRY(chosen())->mark_paste(); }

bool SessionClipboard::wait_for_paste_read(std::chrono::milliseconds limit) {
  auto clipboard = chosen();
  return clipboard && (*clipboard)->wait_for_paste_read(limit);
}

Result<bool> SessionClipboard::restore(ClipboardContent earlier) { return TRY(chosen())->restore(std::move(earlier)); }

}  // namespace murmurly::platform
