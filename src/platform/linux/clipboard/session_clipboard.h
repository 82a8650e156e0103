#pragma once
// The clipboard of the desktop session, chosen at its first use: data control
// where the Wayland compositor offers it (KDE Plasma, wlroots), else the X11
// display's (X11 desktops; GNOME, which carries its Xwayland clients'
// clipboard to Wayland windows), else none.
#include <memory>
#include <mutex>

#include "platform/clipboard.h"

namespace murmurly::platform {

class SessionClipboard final : public Clipboard {
 public:
  std::string_view backend() const override;
  Result<ClipboardContent> read() override;
  Status offer(ClipboardContent content) override;
  Status mark_paste() override;
  bool wait_for_paste_read(std::chrono::milliseconds limit) override;
  Result<bool> restore(ClipboardContent earlier) override;

 private:
  Result<Clipboard*> chosen();

  mutable std::mutex mutex_;
  std::unique_ptr<Clipboard> chosen_;
};

}  // namespace murmurly::platform
