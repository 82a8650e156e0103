#include "platform/linux/x11/x11_clipboard_owner.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <future>

#include <fmt/format.h>

#include "platform/linux/clipboard/clipboard_errors.h"
#include "platform/linux/x11/x11_selection_reader.h"

namespace murmurly::platform::x11 {

namespace {

using Clock = std::chrono::steady_clock;
using clipboard::kOfferPurpose;

// Larger data goes in INCR chunks of this size (ICCCM leaves the size to the
// owner; toolkits use the same).
constexpr std::size_t kLargestChunk = 256 * 1024;
// Room for the request's own fields when the server's request size limits a chunk.
constexpr std::size_t kRequestOverhead = 64;

constexpr std::uint32_t kNoEvents = XCB_EVENT_MASK_NO_EVENT;
// What the input focus is when it is on no window.
constexpr xcb_window_t kNoFocus = XCB_NONE;
constexpr xcb_window_t kPointerRoot = 1;
constexpr std::uint32_t kPropertyEvents = XCB_EVENT_MASK_PROPERTY_CHANGE;

// The types a clipboard manager of an Xwayland compositor keeps a copy of
// (mutter keeps the text of every new clipboard).
bool is_plain_text(std::string_view type) {
  return type == "UTF8_STRING" || type == "text/plain;charset=utf-8" || type == "text/plain" || type == "STRING" ||
         type == "TEXT";
}

bool has_extension_named(xcb_connection_t* connection, std::string_view name) {
  Owned<xcb_query_extension_reply_t> reply(xcb_query_extension_reply(
      connection, xcb_query_extension(connection, static_cast<std::uint16_t>(name.size()), name.data()), nullptr));
  return reply && reply->present;
}

std::string lost_text() { return fmt::format("{}: the connection to the X11 display was lost", kOfferPurpose); }

}  // namespace

struct ClipboardOwner::Atoms {
  xcb_atom_t clipboard, targets, timestamp, multiple, incr, atom_pair, manager, save_targets, stamp, save_list,
      wm_check, wm_name;
};

// A property we wrote on a requestor's window, watched until the requestor
// has taken it: chunk by chunk for an INCR transfer (each deletion asks for
// the next, ICCCM 2.7.2), or whole for the paste's read.
struct ClipboardOwner::Transfer {
  enum class Stage { chunks, last_out };
  xcb_window_t requestor = XCB_NONE;
  xcb_atom_t property = XCB_ATOM_NONE;
  std::shared_ptr<const ClipboardContent> content;  // what it started with, whatever is offered since
  std::size_t item = 0;
  xcb_atom_t type = XCB_ATOM_NONE;
  std::size_t offset = 0;
  Stage stage = Stage::chunks;
  ReadKind kind = ReadKind::other;
  std::uint64_t offer = 0;
  Clock::time_point deadline;
};

ClipboardOwner::ClipboardOwner(Display display, clipboard::PasteReadWatch& watch)
    : display_(std::move(display)), watch_(watch) {}

Result<std::unique_ptr<ClipboardOwner>> ClipboardOwner::start(clipboard::PasteReadWatch& watch) {
  auto display = TRY(open_display(kOfferPurpose));
  std::unique_ptr<ClipboardOwner> owner(new ClipboardOwner(std::move(display), watch));
  TRY(owner->set_up());
  owner->thread_ = std::thread([raw = owner.get()] { raw->run(); });
  return owner;
}

Status ClipboardOwner::set_up() {
  xcb_connection_t* connection = display_.get();
  auto atom = [&](std::string_view name) { return intern_atom(connection, name); };
  atoms_ = std::make_unique<Atoms>(Atoms{atom("CLIPBOARD"), atom("TARGETS"), atom("TIMESTAMP"), atom("MULTIPLE"),
                                         atom("INCR"), atom("ATOM_PAIR"), atom("CLIPBOARD_MANAGER"),
                                         atom("SAVE_TARGETS"), atom("MURMURLY_STAMP"), atom("MURMURLY_SAVE_TARGETS"),
                                         atom("_NET_SUPPORTING_WM_CHECK"), atom("_NET_WM_NAME")});
  if (display_.broken() || atoms_->clipboard == XCB_ATOM_NONE) return fail(lost_text());

  window_ = xcb_generate_id(connection);
  xcb_create_window(connection, XCB_COPY_FROM_PARENT, window_, display_.root, 0, 0, 1, 1, 0,
                    XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &kPropertyEvents);
  id_mask_ = xcb_get_setup(connection)->resource_id_mask;
  // The server's request size limits what one property change may carry.
  const std::size_t largest_request = std::size_t{xcb_get_maximum_request_length(connection)} * 4;
  chunk_size_ = std::min(kLargestChunk, largest_request - kRequestOverhead) & ~std::size_t{3};
  // On Xwayland the compositor carries the clipboard to Wayland windows. A
  // program of a Wayland session is told the compositor's socket; newer
  // Xwayland servers also name themselves with an extension.
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  on_xwayland_ = (wayland && *wayland) || has_extension_named(connection, "XWAYLAND");

  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) return fail(fmt::format("{}: {}", kOfferPurpose, std::strerror(errno)));
  xcb_flush(connection);
  return {};
}

ClipboardOwner::~ClipboardOwner() {
  if (thread_.joinable()) {
    call([this] {
      hand_over();
      return 0;
    });
    {
      std::lock_guard lock(calls_mutex_);
      stopping_ = true;
    }
    wake();
    thread_.join();
  }
  if (wake_fd_ >= 0) ::close(wake_fd_);
  if (window_ != XCB_NONE && !display_.broken()) {
    xcb_destroy_window(display_.get(), window_);
    xcb_flush(display_.get());
  }
}

// ---- the thread -------------------------------------------------------------

template <class F>
auto ClipboardOwner::call(F work) -> decltype(work()) {
  auto task = std::make_shared<std::packaged_task<decltype(work())()>>(std::move(work));
  auto result = task->get_future();
  {
    std::lock_guard lock(calls_mutex_);
    calls_.emplace_back([task] { (*task)(); });
  }
  wake();
  return result.get();
}

void ClipboardOwner::wake() {
  const std::uint64_t one = 1;
  [[maybe_unused]] auto written = ::write(wake_fd_, &one, sizeof one);
}

void ClipboardOwner::run() {
  while (true) {
    dispatch_events();
    std::deque<std::function<void()>> calls;
    {
      std::lock_guard lock(calls_mutex_);
      if (stopping_ && calls_.empty()) return;
      calls.swap(calls_);
    }
    for (auto& work : calls) work();
    expire_transfers();
    auto deadline = Clock::now() + std::chrono::seconds(1);
    for (const auto& transfer : transfers_) deadline = std::min(deadline, transfer.deadline);
    wait_for_activity(deadline);
  }
}

void ClipboardOwner::wait_for_activity(Clock::time_point deadline) {
  xcb_flush(display_.get());
  if (display_.broken()) {
    // Nothing more can be served; the calls still get their answers.
    pollfd wake{wake_fd_, POLLIN, 0};
    ::poll(&wake, 1, 100);
  } else {
    pollfd ready[2] = {{xcb_get_file_descriptor(display_.get()), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    ::poll(ready, 2, static_cast<int>(std::max<long>(left, 0)));
  }
  std::uint64_t count = 0;
  [[maybe_unused]] auto drained = ::read(wake_fd_, &count, sizeof count);
}

// Serves requests while a call waits for something of the server's; the
// calls queued meanwhile run after it.
bool ClipboardOwner::pump_until(const std::function<bool()>& done, Clock::time_point deadline) {
  while (true) {
    dispatch_events();
    if (done()) return true;
    if (display_.broken() || Clock::now() >= deadline) return false;
    xcb_flush(display_.get());
    pollfd ready{xcb_get_file_descriptor(display_.get()), POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    ::poll(&ready, 1, static_cast<int>(std::max<long>(left, 1)));
  }
}

void ClipboardOwner::dispatch_events() {
  while (Owned<xcb_generic_event_t> event{xcb_poll_for_event(display_.get())}) on_event(event.get());
  xcb_flush(display_.get());
}

void ClipboardOwner::on_event(xcb_generic_event_t* event) {
  switch (event->response_type & 0x7f) {
    case XCB_SELECTION_REQUEST:
      on_request(*reinterpret_cast<xcb_selection_request_event_t*>(event));
      break;
    case XCB_SELECTION_CLEAR:
      on_clear(*reinterpret_cast<xcb_selection_clear_event_t*>(event));
      break;
    case XCB_PROPERTY_NOTIFY:
      on_property(*reinterpret_cast<xcb_property_notify_event_t*>(event));
      break;
    case XCB_SELECTION_NOTIFY: {
      const auto& notify = *reinterpret_cast<xcb_selection_notify_event_t*>(event);
      if (notify.requestor == window_ && notify.selection == atoms_->manager && notify.target == atoms_->save_targets) {
        handed_over_ = notify.property != XCB_ATOM_NONE;
      }
      break;
    }
    default:
      // Errors come back for requestors that went away meanwhile: nothing to do.
      break;
  }
}

// ---- taking and letting go --------------------------------------------------

// A zero-length append to a property of our window: the server stamps the
// change with its time, which ownership must carry (ICCCM 2.1).
Result<xcb_timestamp_t> ClipboardOwner::server_time() {
  stamped_.reset();
  xcb_change_property(display_.get(), XCB_PROP_MODE_APPEND, window_, atoms_->stamp, XCB_ATOM_STRING, 8, 0, nullptr);
  if (!pump_until([&] { return stamped_.has_value(); }, Clock::now() + kTransferStepLimit)) return fail(lost_text());
  return *stamped_;
}

xcb_window_t ClipboardOwner::owner_of(xcb_atom_t selection) {
  Owned<xcb_get_selection_owner_reply_t> reply(
      xcb_get_selection_owner_reply(display_.get(), xcb_get_selection_owner(display_.get(), selection), nullptr));
  return reply ? reply->owner : xcb_window_t{XCB_NONE};
}

// The window manager, which on Xwayland is the compositor: it carries the
// X11 clipboard to Wayland windows. Its window for others to check names it.
std::optional<ClipboardOwner::Compositor> ClipboardOwner::find_compositor() {
  if (!on_xwayland_) return std::nullopt;
  auto cookie = xcb_get_property(display_.get(), 0, display_.root, atoms_->wm_check, XCB_ATOM_WINDOW, 0, 1);
  Owned<xcb_get_property_reply_t> reply(xcb_get_property_reply(display_.get(), cookie, nullptr));
  if (!reply || xcb_get_property_value_length(reply.get()) < 4) return std::nullopt;
  xcb_window_t check = XCB_NONE;
  std::memcpy(&check, xcb_get_property_value(reply.get()), sizeof check);
  auto named = xcb_get_property(display_.get(), 0, check, atoms_->wm_name, XCB_GET_PROPERTY_TYPE_ANY, 0, 64);
  Owned<xcb_get_property_reply_t> name(xcb_get_property_reply(display_.get(), named, nullptr));
  const std::string_view wm_name =
      name ? std::string_view(static_cast<const char*>(xcb_get_property_value(name.get())),
                              static_cast<std::size_t>(xcb_get_property_value_length(name.get())))
           : std::string_view{};
  // mutter (GNOME Shell is mutter too) copies the text of every new
  // clipboard at once, to keep it once its owner is gone.
  const bool keeps_copies = wm_name == "Mutter" || wm_name == "GNOME Shell";
  return Compositor{check & ~id_mask_, keeps_copies};
}

Status ClipboardOwner::take(std::shared_ptr<const ClipboardContent> content, bool watched) {
  return call([&]() -> Status { return own(std::move(content), watched); });
}

Result<bool> ClipboardOwner::replace_if_ours(std::shared_ptr<const ClipboardContent> content) {
  return call([&]() -> Result<bool> {
    dispatch_events();
    if (!content_ || owner_of(atoms_->clipboard) != window_) return false;
    if (content->empty()) {
      // With the time we took it at, this lets go only if nobody took it since.
      let_go(owned_since_);
      offer_ = watch_.offered(false);
      return true;
    }
    TRY(own(std::move(content), false));
    return true;
  });
}

Status ClipboardOwner::own(std::shared_ptr<const ClipboardContent> content, bool watched) {
  if (display_.broken()) return fail(lost_text());
  const xcb_timestamp_t time = TRY(server_time());
  offer_ = watch_.offered(watched);
  if (content->empty()) {
    let_go(time);
    return {};
  }
  xcb_connection_t* connection = display_.get();
  std::vector<xcb_intern_atom_cookie_t> names, types;
  for (const auto& item : content->items) {
    const std::string& type = item.x11_type.empty() ? item.type : item.x11_type;
    names.push_back(xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(item.type.size()), item.type.data()));
    types.push_back(xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(type.size()), type.data()));
  }
  item_atoms_.clear();
  item_types_.clear();
  for (std::size_t i = 0; i < names.size(); ++i) {
    Owned<xcb_intern_atom_reply_t> name(xcb_intern_atom_reply(connection, names[i], nullptr));
    Owned<xcb_intern_atom_reply_t> type(xcb_intern_atom_reply(connection, types[i], nullptr));
    if (!name || !type) return fail(lost_text());
    item_atoms_.push_back(name->atom);
    item_types_.push_back(type->atom);
  }

  compositor_ = find_compositor();
  compositor_listed_ = false;
  compositor_copy_asked_ = false;
  compositor_copy_taken_ = false;
  focus_client_.reset();
  content_ = std::move(content);
  owned_since_ = time;
  xcb_set_selection_owner(connection, window_, atoms_->clipboard, time);
  if (owner_of(atoms_->clipboard) != window_) {
    content_.reset();
    return fail(fmt::format("{}: the X11 display did not give this program the clipboard", kOfferPurpose));
  }
  {
    std::lock_guard lock(served_mutex_);
    served_ = content_;
  }
  // A Wayland window pastes what the compositor knows of the clipboard: a
  // paste sent before it has asked for the new owner's types would get the
  // old content.
  if (compositor_) pump_until([&] { return compositor_listed_ || !content_; }, Clock::now() + kBridgeLimit);
  return {};
}

void ClipboardOwner::let_go(xcb_timestamp_t time) {
  xcb_set_selection_owner(display_.get(), XCB_NONE, atoms_->clipboard, time);
  xcb_flush(display_.get());
  content_.reset();
  std::lock_guard lock(served_mutex_);
  served_.reset();
}

std::shared_ptr<const ClipboardContent> ClipboardOwner::served() {
  std::lock_guard lock(served_mutex_);
  return served_;
}

Status ClipboardOwner::mark_paste() {
  return call([&]() -> Status {
    if (display_.broken()) return fail(lost_text());
    Owned<xcb_get_input_focus_reply_t> focus(
        xcb_get_input_focus_reply(display_.get(), xcb_get_input_focus(display_.get()), nullptr));
    if (!focus) return fail(lost_text());
    // Requests the server sent before it answered are older than the mark.
    dispatch_events();
    if (focus->focus != kNoFocus && focus->focus != kPointerRoot) focus_client_ = focus->focus & ~id_mask_;
    watch_.mark();
    return {};
  });
}

// The freedesktop.org clipboard manager convention: SAVE_TARGETS asks the
// manager to copy every listed type from us now; it answers once it has them
// (and takes the clipboard over).
void ClipboardOwner::hand_over() {
  dispatch_events();
  if (!content_ || display_.broken() || owner_of(atoms_->clipboard) != window_) return;
  // A compositor that keeps a copy of the text does so when the clipboard
  // changes hands; its copy must be of what is served now.
  const bool has_text = std::ranges::any_of(content_->items, [](const auto& item) { return is_plain_text(item.type); });
  if (compositor_ && compositor_->keeps_copies && has_text) {
    pump_until([&] { return compositor_copy_taken_ || !content_; }, Clock::now() + kHandOverLimit);
    // It stores the copy once it has read it all; gone before that, we would leave it nothing.
    pump_until([] { return false; }, Clock::now() + clipboard::PasteReadWatch::kSettle);
  }
  if (owner_of(atoms_->manager) == XCB_NONE) return;
  xcb_change_property(display_.get(), XCB_PROP_MODE_REPLACE, window_, atoms_->save_list, XCB_ATOM_ATOM, 32,
                      static_cast<std::uint32_t>(item_atoms_.size()), item_atoms_.data());
  handed_over_.reset();
  xcb_convert_selection(display_.get(), window_, atoms_->manager, atoms_->save_targets, atoms_->save_list, owned_since_);
  pump_until([&] { return handed_over_.has_value(); }, Clock::now() + kHandOverLimit);
}

// ---- answering --------------------------------------------------------------

void ClipboardOwner::on_property(const xcb_property_notify_event_t& change) {
  if (change.window == window_ && change.atom == atoms_->stamp) {
    stamped_ = change.time;
    return;
  }
  if (change.state != XCB_PROPERTY_DELETE) return;
  const auto found = std::ranges::find_if(transfers_, [&](const Transfer& t) {
    return t.requestor == change.window && t.property == change.atom;
  });
  if (found != transfers_.end()) advance(*found);
  sweep_transfers();
}

void ClipboardOwner::on_clear(const xcb_selection_clear_event_t& clear) {
  if (clear.owner != window_ || clear.selection != atoms_->clipboard || !content_) return;
  // An older clear arriving after we took the clipboard again is not about us.
  if (clear.time != XCB_CURRENT_TIME && clear.time < owned_since_) return;
  content_.reset();
  {
    std::lock_guard lock(served_mutex_);
    served_.reset();
  }
  watch_.lost(offer_);
}

void ClipboardOwner::on_request(const xcb_selection_request_event_t& request) {
  // Clients from before ICCCM name no property: the target stands for it.
  const xcb_atom_t property = request.property == XCB_ATOM_NONE ? request.target : request.property;
  const std::uint32_t client = request.requestor & ~id_mask_;
  bool given = false;
  if (request.owner == window_ && request.selection == atoms_->clipboard && content_) {
    if (request.target == atoms_->multiple && request.property != XCB_ATOM_NONE) {
      given = convert_multiple(request.requestor, property, client);
    } else {
      given = convert(request.requestor, request.target, property, client);
    }
  }
  xcb_selection_notify_event_t notify;
  std::memset(&notify, 0, sizeof notify);
  notify.response_type = XCB_SELECTION_NOTIFY;
  notify.time = request.time;
  notify.requestor = request.requestor;
  notify.selection = request.selection;
  notify.target = request.target;
  notify.property = given ? property : xcb_atom_t{XCB_ATOM_NONE};
  xcb_send_event(display_.get(), 0, request.requestor, kNoEvents, reinterpret_cast<const char*>(&notify));
  xcb_flush(display_.get());
}

// Which reads are the pasting application's, of the text offered for a
// paste (none of the user's content put back):
// - only reads asked after the mark;
// - when an X11 window has the focus, only reads by its client, or by the
//   compositor carrying the text to a Wayland window; clipboard managers
//   reading whenever they like are other clients;
// - not mutter's first read of a text type after the clipboard changed
//   hands: it copies the text of every new clipboard at once (to keep it
//   once its owner is gone), in the same turn as it tells Wayland windows of
//   the new clipboard, so before any of them can ask; a paste into a Wayland
//   window is a later read.
ClipboardOwner::ReadKind ClipboardOwner::classify_read(std::uint32_t client, bool text) {
  if (!text) return ReadKind::other;
  const bool by_compositor = compositor_ && client == compositor_->client;
  if (by_compositor && compositor_->keeps_copies && !compositor_copy_asked_) {
    compositor_copy_asked_ = true;
    return ReadKind::compositor_copy;
  }
  if (!watch_.reads_count(offer_)) return ReadKind::other;
  if (focus_client_ && client != *focus_client_ && !by_compositor) return ReadKind::other;
  return ReadKind::paste;
}

bool ClipboardOwner::convert(xcb_window_t requestor, xcb_atom_t target, xcb_atom_t property, std::uint32_t client) {
  if (target == atoms_->targets) {
    if (compositor_ && client == compositor_->client) compositor_listed_ = true;
    std::vector<xcb_atom_t> targets = {atoms_->targets, atoms_->timestamp, atoms_->multiple};
    targets.insert(targets.end(), item_atoms_.begin(), item_atoms_.end());
    xcb_change_property(display_.get(), XCB_PROP_MODE_REPLACE, requestor, property, XCB_ATOM_ATOM, 32,
                        static_cast<std::uint32_t>(targets.size()), targets.data());
    return true;
  }
  if (target == atoms_->timestamp) {
    xcb_change_property(display_.get(), XCB_PROP_MODE_REPLACE, requestor, property, XCB_ATOM_INTEGER, 32, 1,
                        &owned_since_);
    return true;
  }
  const auto found = std::ranges::find(item_atoms_, target);
  if (found == item_atoms_.end()) return false;
  const auto index = static_cast<std::size_t>(found - item_atoms_.begin());
  const ClipboardItem& item = content_->items[index];
  const ReadKind kind = classify_read(client, item.type != kPasswordManagerHint);
  const bool incremental = item.bytes.size() > chunk_size_;
  if (incremental || kind != ReadKind::other) {
    // Watch the requestor's property before it can take it.
    if (std::ranges::none_of(transfers_, [&](const Transfer& t) { return t.requestor == requestor; })) {
      xcb_change_window_attributes(display_.get(), requestor, XCB_CW_EVENT_MASK, &kPropertyEvents);
    }
    const auto stage = incremental ? Transfer::Stage::chunks : Transfer::Stage::last_out;
    transfers_.push_back({requestor, property, content_, index, item_types_[index], 0, stage, kind, offer_,
                          Clock::now() + (incremental ? kIncrementLimit : kTakenLimit)});
  }
  if (incremental) {
    const auto length = static_cast<std::uint32_t>(item.bytes.size());
    xcb_change_property(display_.get(), XCB_PROP_MODE_REPLACE, requestor, property, atoms_->incr, 32, 1, &length);
  } else {
    write_property(requestor, property, item_types_[index], item.x11_format, item.bytes);
  }
  return true;
}

// ICCCM 2.6.2: the property holds pairs of target and property; each is
// converted on its own, and a pair that fails gets None for its property.
bool ClipboardOwner::convert_multiple(xcb_window_t requestor, xcb_atom_t property, std::uint32_t client) {
  // Some requestors label the pairs ATOM rather than ATOM_PAIR.
  auto cookie = xcb_get_property(display_.get(), 0, requestor, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 1024);
  Owned<xcb_get_property_reply_t> reply(xcb_get_property_reply(display_.get(), cookie, nullptr));
  if (!reply || reply->format != 32) return false;
  const auto count = static_cast<std::size_t>(xcb_get_property_value_length(reply.get())) / sizeof(xcb_atom_t);
  std::vector<xcb_atom_t> pairs(count - count % 2);
  std::memcpy(pairs.data(), xcb_get_property_value(reply.get()), pairs.size() * sizeof(xcb_atom_t));
  for (std::size_t i = 0; i < pairs.size(); i += 2) {
    if (!convert(requestor, pairs[i], pairs[i + 1], client)) pairs[i + 1] = XCB_ATOM_NONE;
  }
  xcb_change_property(display_.get(), XCB_PROP_MODE_REPLACE, requestor, property, atoms_->atom_pair, 32,
                      static_cast<std::uint32_t>(pairs.size()), pairs.data());
  return true;
}

void ClipboardOwner::write_property(xcb_window_t window, xcb_atom_t property, xcb_atom_t type, std::uint8_t format,
                                    std::span<const std::uint8_t> bytes) {
  const std::size_t unit = format / 8;
  xcb_change_property(display_.get(), XCB_PROP_MODE_REPLACE, window, property, type, format,
                      static_cast<std::uint32_t>(bytes.size() / unit), bytes.data());
}

// The requestor deleted the property: it has taken what was there. In an
// INCR transfer the next chunk follows, and after the last an empty one,
// which ends it.
void ClipboardOwner::advance(Transfer& transfer) {
  if (transfer.stage == Transfer::Stage::last_out) {
    finish(transfer, true);
    return;
  }
  const ClipboardItem& item = transfer.content->items[transfer.item];
  const std::size_t size = std::min(chunk_size_, item.bytes.size() - transfer.offset);
  write_property(transfer.requestor, transfer.property, transfer.type, item.x11_format,
                 std::span(item.bytes).subspan(transfer.offset, size));
  transfer.offset += size;
  if (size == 0) transfer.stage = Transfer::Stage::last_out;
  transfer.deadline = Clock::now() + (size == 0 ? kTakenLimit : kIncrementLimit);
}

void ClipboardOwner::finish(Transfer& transfer, bool taken) {
  if (taken && transfer.kind == ReadKind::paste) watch_.answered(transfer.offer);
  if (taken && transfer.kind == ReadKind::compositor_copy && transfer.offer == offer_) compositor_copy_taken_ = true;
  const xcb_window_t requestor = transfer.requestor;
  transfer.requestor = XCB_NONE;
  if (std::ranges::none_of(transfers_, [&](const Transfer& t) { return t.requestor == requestor; })) {
    xcb_change_window_attributes(display_.get(), requestor, XCB_CW_EVENT_MASK, &kNoEvents);
  }
}

// A requestor that stops reading halfway is given up on; one that never
// deletes the whole data it was given has had it all the same.
void ClipboardOwner::expire_transfers() {
  const auto now = Clock::now();
  for (auto& transfer : transfers_) {
    if (transfer.deadline <= now) finish(transfer, transfer.stage == Transfer::Stage::last_out);
  }
  sweep_transfers();
}

void ClipboardOwner::sweep_transfers() {
  std::erase_if(transfers_, [](const Transfer& t) { return t.requestor == XCB_NONE; });
}

}  // namespace murmurly::platform::x11
