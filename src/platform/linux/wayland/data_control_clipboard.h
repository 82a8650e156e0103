#pragma once
// The clipboard of a Wayland compositor that offers data control
// (zwlr_data_control_manager_v1: KDE Plasma, sway and the other wlroots
// compositors): a client without a window reads and sets the seat's
// clipboard. The connection is the backend's own, with a thread of its own
// that answers every read of what this process offers; a read of the
// clipboard blocks in the calling thread.
//
// Wayland has no way to hand a clipboard over when its owner ends: what this
// process still offers then goes with it (clipboard managers such as Klipper
// keep their own copy of each clipboard they see).
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/clipboard.h"
#include "platform/linux/clipboard/paste_read_watch.h"

struct wl_display;
struct wl_registry;
struct wl_seat;
struct zwlr_data_control_manager_v1;
struct zwlr_data_control_device_v1;
struct zwlr_data_control_source_v1;
struct zwlr_data_control_offer_v1;

namespace murmurly::platform {

class DataControlClipboard final : public Clipboard {
 public:
  // Connects to the compositor named by WAYLAND_DISPLAY; fails when there is
  // none or it offers no data control.
  static Result<std::unique_ptr<DataControlClipboard>> open();
  ~DataControlClipboard() override;
  DataControlClipboard(const DataControlClipboard&) = delete;
  DataControlClipboard& operator=(const DataControlClipboard&) = delete;

  std::string_view backend() const override { return "wayland-data-control"; }
  Result<ClipboardContent> read() override;
  Status offer(ClipboardContent content) override;
  Status mark_paste() override;
  bool wait_for_paste_read(std::chrono::milliseconds limit) override;
  Result<bool> restore(ClipboardContent earlier) override;

  // What the listeners of the connection reach; the thread's alone.
  struct Connection;

 private:
  DataControlClipboard();
  Status connect();
  void run();
  template <class F>
  auto call(F work) -> decltype(work());
  void wake();
  Status set(std::shared_ptr<const ClipboardContent> content, bool watched);
  Result<int> receive(std::uint64_t selection, const std::string& type);

  std::unique_ptr<Connection> connection_;
  clipboard::PasteReadWatch watch_;
  int wake_fd_ = -1;
  std::mutex calls_mutex_;
  std::deque<std::function<void()>> calls_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace murmurly::platform
