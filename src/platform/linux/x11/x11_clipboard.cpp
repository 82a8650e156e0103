/*
 * Joins an owner, which serves this process's content, with a reader for everyone else's. A paste
 * goes through offer, mark_paste, wait_for_paste_read and restore; watch_ carries the owner's
 * reports to the waiting caller.
 */
#include "platform/linux/x11/x11_clipboard.h"

#include "platform/linux/clipboard/clipboard_errors.h"

namespace murmurly::platform {

Result<std::unique_ptr<X11Clipboard>> X11Clipboard::open() {
  std::unique_ptr<X11Clipboard> clipboard(new X11Clipboard());
  clipboard->owner_ = TRY(x11::ClipboardOwner::start(clipboard->watch_));
  clipboard->reader_ = TRY(x11::SelectionReader::open());
  return clipboard;
}

Result<ClipboardContent> X11Clipboard::read() {
  std::lock_guard lock(reader_mutex_);
  // If reconnecting fails, the broken reader stays and the next read tries again.
  if (reader_->broken()) reader_ = TRY(x11::SelectionReader::open());
  // What this process serves needs no trip through the display.
  if (reader_->owner_of("CLIPBOARD") == owner_->window()) {
    // Null when the clipboard was lost just after the ownership check; the display is then read
    // instead.
    if (auto served = owner_->served()) {
      if (served->size() > kClipboardContentLimit) return fail(clipboard::too_large_text());
      return *served;
    }
  }
  return reader_->read_all("CLIPBOARD", kClipboardContentLimit);
}

Status X11Clipboard::offer(ClipboardContent content) {
  // Empty content gives the clipboard up, leaving no paste to watch for.
  const bool watched = !content.empty();
  return owner_->take(std::make_shared<const ClipboardContent>(std::move(content)), watched);
}

Status X11Clipboard::mark_paste() { return owner_->mark_paste(); }

bool X11Clipboard::wait_for_paste_read(std::chrono::milliseconds limit) { return watch_.wait(limit); }

Result<bool> X11Clipboard::restore(ClipboardContent earlier) {
  return owner_->replace_if_ours(std::make_shared<const ClipboardContent>(std::move(earlier)));
}

}  // namespace murmurly::platform
