#pragma once
// Owning the X11 CLIPBOARD selection and answering every client that asks
// for it (ICCCM 2: TARGETS, TIMESTAMP, MULTIPLE, INCR for large data), from
// a thread of its own on a connection of its own, for as long as the
// selection stays ours. At the end it hands the content to the desktop's
// clipboard manager where one runs (the CLIPBOARD_MANAGER convention).
#include <xcb/xcb.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "platform/clipboard.h"
#include "platform/linux/clipboard/paste_read_watch.h"
#include "platform/linux/x11/x11_display.h"

namespace murmurly::platform::x11 {

// How long an Xwayland compositor may take to pick up a new clipboard owner
// before a paste is sent all the same.
inline constexpr std::chrono::milliseconds kBridgeLimit{2000};
// How long a requestor may leave a chunk of an INCR transfer unread.
inline constexpr std::chrono::milliseconds kIncrementLimit{5000};
// How long the paste's reader may take to delete the property it was given
// (ICCCM asks for that); past it, it has had the data all the same.
inline constexpr std::chrono::milliseconds kTakenLimit{1000};
// How long the end of the process waits for the clipboard manager.
inline constexpr std::chrono::milliseconds kHandOverLimit{2000};

class ClipboardOwner {
 public:
  // Connects to the display; nothing is owned yet.
  static Result<std::unique_ptr<ClipboardOwner>> start(clipboard::PasteReadWatch& watch);
  // Hands what it owns to the clipboard manager, then lets go of it.
  ~ClipboardOwner();
  ClipboardOwner(const ClipboardOwner&) = delete;
  ClipboardOwner& operator=(const ClipboardOwner&) = delete;

  // Makes `content` the clipboard's (an empty one empties it); reads of it
  // are watched for a paste if `watched`.
  Status take(std::shared_ptr<const ClipboardContent> content, bool watched);
  // take(content, false), only if the clipboard is still ours; false if not.
  Result<bool> replace_if_ours(std::shared_ptr<const ClipboardContent> content);
  // The paste shortcut is about to go to the window that has the focus.
  Status mark_paste();
  // What this process serves, when the clipboard is still its own.
  std::shared_ptr<const ClipboardContent> served();
  // The window that owns the clipboard while it is ours.
  xcb_window_t window() const { return window_; }

 private:
  struct Transfer;
  struct Atoms;

  explicit ClipboardOwner(Display display, clipboard::PasteReadWatch& watch);
  Status set_up();

  // The owner's thread and the calls handed to it.
  void run();
  template <class F>
  auto call(F work) -> decltype(work());
  void wake();
  bool pump_until(const std::function<bool()>& done, std::chrono::steady_clock::time_point deadline);
  void dispatch_events();
  void wait_for_activity(std::chrono::steady_clock::time_point deadline);

  // Taking and letting go.
  Result<xcb_timestamp_t> server_time();
  xcb_window_t owner_of(xcb_atom_t selection);
  Status own(std::shared_ptr<const ClipboardContent> content, bool watched);
  void let_go(xcb_timestamp_t time);
  struct Compositor {
    std::uint32_t client = 0;   // its X client, whose windows ask for the clipboard
    bool keeps_copies = false;  // it reads every new clipboard's text on its own
  };
  std::optional<Compositor> find_compositor();
  void hand_over();

  // Answering.
  void on_event(xcb_generic_event_t* event);
  void on_request(const xcb_selection_request_event_t& request);
  void on_clear(const xcb_selection_clear_event_t& clear);
  void on_property(const xcb_property_notify_event_t& change);
  bool convert(xcb_window_t requestor, xcb_atom_t target, xcb_atom_t property, std::uint32_t client);
  bool convert_multiple(xcb_window_t requestor, xcb_atom_t property, std::uint32_t client);
  // Who a read of the content is: the paste's, the compositor keeping a
  // copy of the new clipboard, or anybody else.
  enum class ReadKind { other, paste, compositor_copy };
  ReadKind classify_read(std::uint32_t client, bool text);
  void advance(Transfer& transfer);
  void finish(Transfer& transfer, bool taken);
  void expire_transfers();
  void sweep_transfers();
  void write_property(xcb_window_t window, xcb_atom_t property, xcb_atom_t type, std::uint8_t format,
                      std::span<const std::uint8_t> bytes);

  Display display_;
  clipboard::PasteReadWatch& watch_;
  std::unique_ptr<Atoms> atoms_;
  xcb_window_t window_ = XCB_NONE;
  std::uint32_t id_mask_ = 0;
  std::size_t chunk_size_ = 0;
  bool on_xwayland_ = false;
  int wake_fd_ = -1;

  // Calls waiting for the thread.
  std::mutex calls_mutex_;
  std::deque<std::function<void()>> calls_;
  bool stopping_ = false;
  std::thread thread_;

  // Owned by the thread.
  std::shared_ptr<const ClipboardContent> content_;
  std::vector<xcb_atom_t> item_atoms_;
  std::vector<xcb_atom_t> item_types_;
  xcb_timestamp_t owned_since_ = XCB_CURRENT_TIME;
  std::uint64_t offer_ = 0;
  std::optional<xcb_timestamp_t> stamped_;
  std::optional<Compositor> compositor_;
  bool compositor_listed_ = false;
  bool compositor_copy_asked_ = false;
  bool compositor_copy_taken_ = false;
  std::optional<std::uint32_t> focus_client_;
  std::optional<bool> handed_over_;
  std::vector<Transfer> transfers_;

  // What served() reports to other threads.
  std::mutex served_mutex_;
  std::shared_ptr<const ClipboardContent> served_;
};

}  // namespace murmurly::platform::x11
