/*
 * Copies what an X11 selection holds by asking its owner for the list of formats and then for each
 * format in turn. Every answer travels through one property of an invisible window: the owner
 * writes it, an event announces it, and take_property reads and deletes it. Large values arrive
 * there in chunks. Because the window, the property and the event queue are shared, and waiting
 * discards unrelated events, one request must be finished before the next is sent. set_up must
 * succeed before anything is read.
 */
#include "platform/linux/x11/x11_selection_reader.h"

#include <poll.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "platform/linux/clipboard/clipboard_errors.h"

namespace murmurly::platform::x11 {

namespace {

using clipboard::kReadPurpose;
using Clock = std::chrono::steady_clock;

// A selection whose owner changes under the reading is read again, a few times.
constexpr int kReadAttempts = 3;

std::string lost_connection_text() { return fmt::format("{}: the connection to the X11 display was lost", kReadPurpose); }

}  // namespace

// These targets command the owner or describe the transfer instead of naming a format to keep.
// Asking for them can have side effects: converting DELETE requests that the owner delete the
// selection's content.
bool is_protocol_target(std::string_view target) {
  static constexpr std::array<std::string_view, 9> kTargets = {
      "TARGETS", "MULTIPLE",      "TIMESTAMP",       "SAVE_TARGETS", "DELETE",
      "LENGTH",  "INSERT_SELECTION", "INSERT_PROPERTY", "INCR"};
  return std::ranges::find(kTargets, target) != kTargets.end();
}

// One reading of the window's property. A type of XCB_ATOM_NONE means the property did not exist,
// which differs from one that exists with no bytes.
struct SelectionReader::Property {
  xcb_atom_t type = XCB_ATOM_NONE;
  std::uint8_t format = 8;
  std::vector<std::uint8_t> bytes;
};

Result<std::unique_ptr<SelectionReader>> SelectionReader::open() {
  auto display = TRY(open_display(kReadPurpose));
  std::unique_ptr<SelectionReader> reader(new SelectionReader(std::move(display)));
  // On failure the unique_ptr destroys the reader, so a window already requested goes with it.
  TRY(reader->set_up());
  return reader;
}

SelectionReader::~SelectionReader() {
  if (window_ != XCB_NONE && !display_.broken()) {
    xcb_destroy_window(display_.get(), window_);
    xcb_flush(display_.get());
  }
}

Status SelectionReader::set_up() {
  xcb_connection_t* connection = display_.get();
  window_ = xcb_generate_id(connection);
  // Property changes tell the server's time, and each chunk of an INCR transfer.
  const std::uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_create_window(connection, XCB_COPY_FROM_PARENT, window_, display_.root, 0, 0, 1, 1, 0,
                    XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &events);
  property_ = intern_atom(connection, "MURMURLY_SELECTION");
  incr_ = intern_atom(connection, "INCR");
  targets_ = intern_atom(connection, "TARGETS");
  if (property_ == XCB_ATOM_NONE || incr_ == XCB_ATOM_NONE || targets_ == XCB_ATOM_NONE) return fail(lost_connection_text());
  return {};
}

// Returns the first event that match accepts and drops the ones before it. The deadline covers the
// whole call and unrelated events do not extend it; each chunk of an INCR transfer is a new call
// with a new deadline.
template <class Match>
Result<Owned<xcb_generic_event_t>> SelectionReader::wait_for(Match match, std::string_view what) {
  xcb_connection_t* connection = display_.get();
  const auto deadline = Clock::now() + kTransferStepLimit;
  // xcb only queues requests. Without the flush the owner might never see the one whose answer is
  // awaited here.
  xcb_flush(connection);
  while (true) {
    // The queue is emptied before sleeping, since xcb may have read events from the socket while
    // fetching a reply, and poll would not report those.
    while (Owned<xcb_generic_event_t> event{xcb_poll_for_event(connection)}) {
      if (match(event.get())) return event;
    }
    if (display_.broken()) return fail(lost_connection_text());
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      return fail(clipboard::silent_owner_text(what, std::chrono::duration_cast<std::chrono::seconds>(kTransferStepLimit).count()));
    }
    // The result of poll is not needed: after a timeout, a signal or a hangup the loop checks the
    // queue, the connection and the deadline again.
    pollfd ready{xcb_get_file_descriptor(connection), POLLIN, 0};
    ::poll(&ready, 1, static_cast<int>(left.count()));
  }
}

// A zero-length append to a property of our own window: the server stamps
// the change with its time, which conversions should carry (ICCCM 2.4).
Result<xcb_timestamp_t> SelectionReader::server_time() {
  xcb_change_property(display_.get(), XCB_PROP_MODE_APPEND, window_, property_, XCB_ATOM_STRING, 8, 0, nullptr);
  auto event = TRY(wait_for(
      [&](xcb_generic_event_t* e) {
        if ((e->response_type & 0x7f) != XCB_PROPERTY_NOTIFY) return false;
        auto* change = reinterpret_cast<xcb_property_notify_event_t*>(e);
        return change->window == window_ && change->atom == property_;
      },
      "TIMESTAMP"));
  const xcb_timestamp_t time = reinterpret_cast<xcb_property_notify_event_t*>(event.get())->time;
  // The append created the property if it was missing, so it is removed before an owner writes
  // there.
  xcb_delete_property(display_.get(), window_, property_);
  return time;
}

// A failed request gives XCB_NONE, just like a selection without an owner.
xcb_window_t SelectionReader::owner_of(xcb_atom_t selection) {
  Owned<xcb_get_selection_owner_reply_t> reply(
      xcb_get_selection_owner_reply(display_.get(), xcb_get_selection_owner(display_.get(), selection), nullptr));
  return reply ? reply->owner : xcb_window_t{XCB_NONE};
}

xcb_window_t SelectionReader::owner_of(std::string_view selection) {
  const xcb_atom_t atom = intern_atom(display_.get(), selection);
  return atom == XCB_ATOM_NONE ? xcb_window_t{XCB_NONE} : owner_of(atom);
}

std::string SelectionReader::atom_name(xcb_atom_t atom) {
  Owned<xcb_get_atom_name_reply_t> reply(xcb_get_atom_name_reply(display_.get(), xcb_get_atom_name(display_.get(), atom), nullptr));
  if (!reply) return {};
  return std::string(xcb_get_atom_name_name(reply.get()), static_cast<std::size_t>(xcb_get_atom_name_name_length(reply.get())));
}

// The limit bounds the bytes of all items together. An error inside read_once leaves owner_changed
// false, so it is returned at once; only a change of owner leads to another attempt.
Result<ClipboardContent> SelectionReader::read_all(std::string_view selection, std::size_t limit) {
  const xcb_atom_t atom = intern_atom(display_.get(), selection);
  if (atom == XCB_ATOM_NONE) return fail(lost_connection_text());
  for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
    bool owner_changed = false;
    auto content = read_once(atom, limit, owner_changed);
    if (!owner_changed) return content;
  }
  return fail(clipboard::changing_text());
}

Result<ClipboardContent> SelectionReader::read_once(xcb_atom_t selection, std::size_t limit, bool& owner_changed) {
  const xcb_window_t owner = owner_of(selection);
  if (owner == XCB_NONE) return ClipboardContent{};
  // One time serves all conversions of this attempt. It is fetched after the owner was seen,
  // because an owner may refuse a time from before it took the selection.
  time_ = TRY(server_time());

  auto listed = TRY(convert(selection, targets_, "TARGETS", limit));
  // Without the list nothing could be kept, and offering the text would lose
  // what the clipboard holds.
  if (!listed || listed->x11_format != 32) {
    return fail(fmt::format("{}: the application that owns it does not say what it holds", kReadPurpose));
  }
  // Each atom takes 4 bytes, so a list of 12 bytes gives 3 targets.
  std::vector<xcb_atom_t> targets(listed->bytes.size() / sizeof(xcb_atom_t));
  std::memcpy(targets.data(), listed->bytes.data(), targets.size() * sizeof(xcb_atom_t));

  ClipboardContent content;
  // What the items may still take. With a limit of 100, items of 60 and 30 bytes leave 10, and a
  // next item of 11 fails the whole read.
  std::size_t room = limit;
  for (xcb_atom_t target : targets) {
    const std::string name = atom_name(target);
    if (name.empty() || is_protocol_target(name) || content.find(name)) continue;
    auto item = TRY(convert(selection, target, name, room));
    // A type the owner lists but will not give cannot be kept; the rest can.
    if (!item) continue;
    // Cannot wrap below zero, as convert returns no item longer than room.
    room -= item->bytes.size();
    content.items.push_back(std::move(*item));
  }
  // Checked after the last conversion, since a change midway could mix the items of two owners.
  owner_changed = owner_of(selection) != owner;
  return content;
}

// The value of our property, deleted as it is read (which, in an INCR
// transfer, asks the owner for the next chunk).
Result<SelectionReader::Property> SelectionReader::take_property(std::size_t room) {
  xcb_connection_t* connection = display_.get();
  // In units of 4 bytes: one more than there is room for shows what is too long.
  const auto units = static_cast<std::uint32_t>(room / 4 + 1);
  Owned<xcb_get_property_reply_t> reply(xcb_get_property_reply(
      connection, xcb_get_property(connection, 1, window_, property_, XCB_GET_PROPERTY_TYPE_ANY, 0, units), nullptr));
  if (!reply) return fail(lost_connection_text());
  const auto length = static_cast<std::size_t>(xcb_get_property_value_length(reply.get()));
  // The server deletes a property on reading only when nothing of it is left over, so a value cut
  // short is deleted explicitly.
  if (reply->bytes_after > 0 || length > room) {
    xcb_delete_property(connection, window_, property_);
    return fail(clipboard::too_large_text());
  }
  const auto* value = static_cast<const std::uint8_t*>(xcb_get_property_value(reply.get()));
  // Format 0 is the server's answer for a missing property; it becomes 8 and the type stays
  // XCB_ATOM_NONE.
  return Property{reply->type, reply->format == 0 ? std::uint8_t{8} : reply->format, {value, value + length}};
}

// An empty optional means the owner gave nothing for this target; a timeout, a lost connection or
// too many bytes is an error.
Result<std::optional<ClipboardItem>> SelectionReader::convert(xcb_atom_t selection, xcb_atom_t target,
                                                              std::string_view name, std::size_t room) {
  xcb_convert_selection(display_.get(), window_, selection, target, property_, time_);
  auto event = TRY(wait_for(
      [&](xcb_generic_event_t* e) {
        // The top bit marks events sent by another client, as the owner's notification is, so it
        // is masked off before comparing.
        if ((e->response_type & 0x7f) != XCB_SELECTION_NOTIFY) return false;
        auto* notify = reinterpret_cast<xcb_selection_notify_event_t*>(e);
        return notify->requestor == window_ && notify->selection == selection && notify->target == target;
      },
      name));
  if (reinterpret_cast<xcb_selection_notify_event_t*>(event.get())->property == XCB_ATOM_NONE) return std::nullopt;

  auto value = TRY(take_property(room));
  if (value.type == XCB_ATOM_NONE) return std::nullopt;  // the owner named a property it never wrote
  ClipboardItem item{std::string(name), {}, atom_name(value.type), value.format};
  // For INCR, take_property has just deleted the announcement, which starts the transfer. The
  // event for writing the announcement came before the notification and was dropped by the wait
  // above, so the next new value is the first chunk.
  if (value.type != incr_) {
    item.bytes = std::move(value.bytes);
    return item;
  }
  // The INCR value is a lower bound of the whole length.
  std::uint32_t announced = 0;
  if (value.bytes.size() >= sizeof announced) std::memcpy(&announced, value.bytes.data(), sizeof announced);
  return TRY(receive_incremental(std::move(item), announced, room));
}

// ICCCM 2.7.2: every deletion of the property asks for the next chunk; a
// chunk of length zero ends the transfer.
Result<ClipboardItem> SelectionReader::receive_incremental(ClipboardItem item, std::size_t announced, std::size_t room) {
  // Refuses early what is already known to be too long. As the announced length is only a lower
  // bound, each chunk is still checked.
  if (announced > room) return fail(clipboard::too_large_text());
  // Until here the type is "INCR"; the real one comes with the chunks.
  item.x11_type.clear();
  while (true) {
    TRY(wait_for(
        [&](xcb_generic_event_t* e) {
          if ((e->response_type & 0x7f) != XCB_PROPERTY_NOTIFY) return false;
          auto* change = reinterpret_cast<xcb_property_notify_event_t*>(e);
          // Our own deletions also raise this event. Taking one for a chunk would read a missing
          // property, whose empty value would look like the end.
          return change->window == window_ && change->atom == property_ && change->state == XCB_PROPERTY_NEW_VALUE;
        },
        item.type));
    // With room for 100 bytes and 70 received, a chunk of 31 fails.
    auto chunk = TRY(take_property(room - item.bytes.size()));
    if (item.x11_type.empty() && chunk.type != XCB_ATOM_NONE) {
      item.x11_type = atom_name(chunk.type);
      item.x11_format = chunk.format;
    }
    // Tested after the type is noted, so a transfer without any bytes still gets its type.
    if (chunk.bytes.empty()) return item;
    item.bytes.insert(item.bytes.end(), chunk.bytes.begin(), chunk.bytes.end());
  }
}

}  // namespace murmurly::platform::x11
