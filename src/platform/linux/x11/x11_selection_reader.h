#pragma once
// Reading an X11 selection from whichever client owns it, every type it
// offers with its bytes, as the ICCCM describes: a conversion per type into
// a property of our window, and INCR transfers for large data. Blocking, on
// a connection of its own, so that it needs no loop of anyone's.
#include <xcb/xcb.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/clipboard.h"
#include "platform/linux/x11/x11_display.h"

namespace murmurly::platform::x11 {

// How long another client may keep us waiting for each step of a transfer
// (the answer to a conversion, each chunk of an INCR transfer).
inline constexpr std::chrono::milliseconds kTransferStepLimit{2000};

// The conversion targets that ask something of the owner instead of naming
// data: they are no content of their own.
bool is_protocol_target(std::string_view target);

class SelectionReader {
 public:
  static Result<std::unique_ptr<SelectionReader>> open();
  ~SelectionReader();
  SelectionReader(const SelectionReader&) = delete;
  SelectionReader& operator=(const SelectionReader&) = delete;

  // Every type the owner of `selection` offers, with its bytes; an empty
  // content when nobody owns it. Fails when the types hold more than `limit`
  // bytes together or the owner does not answer in time.
  Result<ClipboardContent> read_all(std::string_view selection, std::size_t limit);
  // The window that owns `selection` now, none when nobody does.
  xcb_window_t owner_of(std::string_view selection);
  bool broken() const { return display_.broken(); }

 private:
  explicit SelectionReader(Display display) : display_(std::move(display)) {}

  Status set_up();
  Result<xcb_timestamp_t> server_time();
  Result<ClipboardContent> read_once(xcb_atom_t selection, std::size_t limit, bool& owner_changed);
  Result<std::optional<ClipboardItem>> convert(xcb_atom_t selection, xcb_atom_t target, std::string_view name,
                                               std::size_t room);
  Result<ClipboardItem> receive_incremental(ClipboardItem item, std::size_t announced, std::size_t room);
  struct Property;
  Result<Property> take_property(std::size_t room);
  template <class Match>
  Result<Owned<xcb_generic_event_t>> wait_for(Match match, std::string_view what);
  xcb_window_t owner_of(xcb_atom_t selection);
  std::string atom_name(xcb_atom_t atom);

  Display display_;
  xcb_window_t window_ = XCB_NONE;
  xcb_atom_t property_ = XCB_ATOM_NONE;
  xcb_atom_t incr_ = XCB_ATOM_NONE;
  xcb_atom_t targets_ = XCB_ATOM_NONE;
  xcb_timestamp_t time_ = XCB_CURRENT_TIME;
};

}  // namespace murmurly::platform::x11
