#pragma once
// The clipboard of an X11 display: X11 desktops, and GNOME, whose compositor
// carries the clipboard of its Xwayland clients to Wayland windows (it offers
// no data-control protocol). Reads block in the calling thread on a
// connection of their own; what this process offers is served by a thread of
// the owner's.
//
// When it is destroyed (the process ends) while the clipboard is still its
// own, it hands the content to the desktop's clipboard manager, where one
// runs, so that the user's content outlives the process.
#include <memory>
#include <mutex>

#include "platform/clipboard.h"
#include "platform/linux/clipboard/paste_read_watch.h"
#include "platform/linux/x11/x11_clipboard_owner.h"
#include "platform/linux/x11/x11_selection_reader.h"

namespace murmurly::platform {

class X11Clipboard final : public Clipboard {
 public:
  // Connects to the display named by DISPLAY.
  static Result<std::unique_ptr<X11Clipboard>> open();

  std::string_view backend() const override { return "x11"; }
  Result<ClipboardContent> read() override;
  Status offer(ClipboardContent content) override;
  Status mark_paste() override;
  bool wait_for_paste_read(std::chrono::milliseconds limit) override;
  Result<bool> restore(ClipboardContent earlier) override;

 private:
  X11Clipboard() = default;

  clipboard::PasteReadWatch watch_;  // the owner reports to it until it is gone
  std::unique_ptr<x11::ClipboardOwner> owner_;
  std::mutex reader_mutex_;
  std::unique_ptr<x11::SelectionReader> reader_;
};

}  // namespace murmurly::platform
