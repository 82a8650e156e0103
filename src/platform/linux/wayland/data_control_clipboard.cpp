#include "platform/linux/wayland/data_control_clipboard.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>

#include <fmt/format.h>
#include <wayland-client.h>

#include "platform/linux/clipboard/clipboard_errors.h"
#include "wlr-data-control-unstable-v1-client-protocol.h"

namespace murmurly::platform {

namespace {

using Clock = std::chrono::steady_clock;
using clipboard::kOfferPurpose;
using clipboard::kReadPurpose;

// How long the program that owns the clipboard may keep a read waiting for
// more of its data, and how long a reader may leave ours unread.
constexpr auto kTransferStepLimit = std::chrono::seconds(2);
constexpr auto kSendLimit = std::chrono::seconds(5);
// How often a paste's reader is looked at while it takes the last of our data (ms).
constexpr int kDrainCheck = 5;
// A selection that changes under the reading is read again, a few times.
constexpr int kReadAttempts = 3;

std::string lost_text(std::string_view purpose, wl_display* display) {
  const int error = display ? wl_display_get_error(display) : 0;
  if (error == EPROTO) return fmt::format("{}: the Wayland compositor closed the connection", purpose);
  return fmt::format("{}: the connection to the Wayland compositor was lost", purpose);
}

}  // namespace

struct DataControlClipboard::Connection {
  // One answer to a read of ours, written as the reader takes it.
  struct Sending {
    int fd = -1;
    std::shared_ptr<const ClipboardContent> content;
    std::size_t item = 0;
    std::size_t offset = 0;
    bool counted = false;
    std::uint64_t offer = 0;
    Clock::time_point deadline;

    bool written() const { return offset == content->items[item].bytes.size(); }
  };

  clipboard::PasteReadWatch* watch = nullptr;
  wl_display* display = nullptr;
  wl_registry* registry = nullptr;
  wl_seat* seat = nullptr;
  zwlr_data_control_manager_v1* manager = nullptr;
  zwlr_data_control_device_v1* device = nullptr;
  bool device_gone = false;

  // Offers announced by the compositor, with their types as they arrive.
  std::map<zwlr_data_control_offer_v1*, std::vector<std::string>> offers;
  // The clipboard now: another program's offer, or (after our own
  // set_selection) the offer of our source, or nothing.
  zwlr_data_control_offer_v1* selection = nullptr;
  std::uint64_t selection_number = 0;

  // What this process offers while it is the clipboard.
  zwlr_data_control_source_v1* source = nullptr;
  std::shared_ptr<const ClipboardContent> served;
  std::uint64_t offer = 0;
  std::vector<Sending> sendings;

  bool broken() const { return !display || wl_display_get_error(display) != 0; }
  void destroy_offer(zwlr_data_control_offer_v1* gone);
  void on_send(zwlr_data_control_source_v1* from, const char* type, int fd);
  void on_cancelled(zwlr_data_control_source_v1* from);
  void write_sendings();
};

namespace {

using Connection = DataControlClipboard::Connection;

void on_global(void* data, wl_registry* registry, std::uint32_t name, const char* interface, std::uint32_t) {
  auto* connection = static_cast<Connection*>(data);
  if (!connection->seat && std::strcmp(interface, wl_seat_interface.name) == 0) {
    connection->seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
  } else if (!connection->manager && std::strcmp(interface, zwlr_data_control_manager_v1_interface.name) == 0) {
    connection->manager = static_cast<zwlr_data_control_manager_v1*>(
        wl_registry_bind(registry, name, &zwlr_data_control_manager_v1_interface, 1));
  }
}
void on_global_remove(void*, wl_registry*, std::uint32_t) {}
const wl_registry_listener kRegistryListener = {on_global, on_global_remove};

void on_offer_type(void* data, zwlr_data_control_offer_v1* offer, const char* type) {
  auto* connection = static_cast<Connection*>(data);
  auto found = connection->offers.find(offer);
  if (found != connection->offers.end()) found->second.emplace_back(type);
}
const zwlr_data_control_offer_v1_listener kOfferListener = {on_offer_type};

void on_data_offer(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
  auto* connection = static_cast<Connection*>(data);
  connection->offers[offer] = {};
  zwlr_data_control_offer_v1_add_listener(offer, &kOfferListener, connection);
}

void on_selection(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
  auto* connection = static_cast<Connection*>(data);
  if (connection->selection && connection->selection != offer) connection->destroy_offer(connection->selection);
  connection->selection = offer;
  ++connection->selection_number;
}

void on_finished(void* data, zwlr_data_control_device_v1*) { static_cast<Connection*>(data)->device_gone = true; }

// The device's primary_selection event exists only from version 2, which is
// not bound: the primary selection is never touched.
const zwlr_data_control_device_v1_listener kDeviceListener = {on_data_offer, on_selection, on_finished};

void on_send(void* data, zwlr_data_control_source_v1* source, const char* type, std::int32_t fd) {
  static_cast<Connection*>(data)->on_send(source, type, fd);
}
void on_cancelled(void* data, zwlr_data_control_source_v1* source) {
  static_cast<Connection*>(data)->on_cancelled(source);
}
const zwlr_data_control_source_v1_listener kSourceListener = {on_send, on_cancelled};

// Reads a pipe to its end: at most `room` bytes, each part within the step limit.
Result<std::vector<std::uint8_t>> read_to_end(int fd, std::size_t room, std::string_view type) {
  std::vector<std::uint8_t> bytes;
  std::uint8_t buffer[65536];
  while (true) {
    pollfd ready{fd, POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(std::chrono::milliseconds(kTransferStepLimit).count()));
    if (polled < 0 && errno == EINTR) continue;
    if (polled == 0) return fail(clipboard::silent_owner_text(type, kTransferStepLimit.count()));
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return fail(fmt::format("{}: {}", kReadPurpose, std::strerror(errno)));
    if (n == 0) return bytes;
    if (bytes.size() + static_cast<std::size_t>(n) > room) return fail(clipboard::too_large_text());
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
}

}  // namespace

void Connection::destroy_offer(zwlr_data_control_offer_v1* gone) {
  offers.erase(gone);
  zwlr_data_control_offer_v1_destroy(gone);
}

// Which reads are the pasting application's: those of a type of the text
// offered for a paste (not the hint, whose readers are clipboard managers
// deciding whether to keep a copy) asked after the mark. Data control says
// nothing of who reads; clipboard managers read a new clipboard the moment
// it changes, before the paste shortcut could have been sent.
void Connection::on_send(zwlr_data_control_source_v1* from, const char* type, int fd) {
  if (from != source || !served) {
    ::close(fd);
    return;
  }
  const auto& items = served->items;
  const auto found = std::ranges::find(items, std::string_view(type), &ClipboardItem::type);
  if (found == items.end()) {
    ::close(fd);
    return;
  }
  const bool counted = found->type != kPasswordManagerHint && watch->reads_count(offer);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  sendings.push_back({fd, served, static_cast<std::size_t>(found - items.begin()), 0, counted, offer,
                      Clock::now() + kSendLimit});
  write_sendings();
}

void Connection::on_cancelled(zwlr_data_control_source_v1* from) {
  if (from == source) {
    source = nullptr;
    served.reset();
    watch->lost(offer);
  }
  zwlr_data_control_source_v1_destroy(from);
}

// Whether the reader has taken every byte written into the pipe. A file
// descriptor that is no pipe keeps nothing back.
static bool drained(int fd) {
  int unread = 0;
  return ::ioctl(fd, FIONREAD, &unread) != 0 || unread == 0;
}

// Writes what each reader takes without blocking; a reader that went away
// (EPIPE) or stopped reading is given up on. The paste's read is over only
// once its reader has taken the last byte: until then the pipe stays open.
void Connection::write_sendings() {
  const auto now = Clock::now();
  for (auto& sending : sendings) {
    const auto& bytes = sending.content->items[sending.item].bytes;
    bool done = false;
    while (sending.offset < bytes.size()) {
      const ssize_t n = ::write(sending.fd, bytes.data() + sending.offset, bytes.size() - sending.offset);
      if (n > 0) {
        sending.offset += static_cast<std::size_t>(n);
        sending.deadline = now + kSendLimit;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) break;
      // The reader is gone; the SIGPIPE this thread holds blocked is taken back.
      const timespec none{};
      sigset_t pipe_signal;
      sigemptyset(&pipe_signal);
      sigaddset(&pipe_signal, SIGPIPE);
      sigtimedwait(&pipe_signal, nullptr, &none);
      done = true;
      break;
    }
    if (!done && sending.written() && (!sending.counted || drained(sending.fd))) {
      done = true;
      if (sending.counted) watch->answered(sending.offer);
    }
    if (done || now > sending.deadline) {
      ::close(sending.fd);
      sending.fd = -1;
    }
  }
  std::erase_if(sendings, [](const Sending& s) { return s.fd < 0; });
}

DataControlClipboard::DataControlClipboard() : connection_(std::make_unique<Connection>()) {
  connection_->watch = &watch_;
}

Result<std::unique_ptr<DataControlClipboard>> DataControlClipboard::open() {
  std::unique_ptr<DataControlClipboard> clipboard(new DataControlClipboard());
  TRY(clipboard->connect());
  clipboard->wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (clipboard->wake_fd_ < 0) return fail(fmt::format("{}: {}", kOfferPurpose, std::strerror(errno)));
  clipboard->thread_ = std::thread([raw = clipboard.get()] { raw->run(); });
  return clipboard;
}

Status DataControlClipboard::connect() {
  Connection& c = *connection_;
  const char* name = std::getenv("WAYLAND_DISPLAY");
  if (!name || !*name) return fail(fmt::format("{}: no Wayland display (WAYLAND_DISPLAY is not set)", kReadPurpose));
  c.display = wl_display_connect(nullptr);
  if (!c.display) return fail(fmt::format("{}: cannot connect to the Wayland display \"{}\"", kReadPurpose, name));
  c.registry = wl_display_get_registry(c.display);
  wl_registry_add_listener(c.registry, &kRegistryListener, &c);
  if (wl_display_roundtrip(c.display) < 0) return fail(lost_text(kReadPurpose, c.display));
  if (!c.manager) {
    return fail(fmt::format("{}: this Wayland desktop offers no data control (zwlr_data_control_manager_v1)",
                            kReadPurpose));
  }
  if (!c.seat) return fail(fmt::format("{}: the Wayland compositor has no seat", kReadPurpose));
  c.device = zwlr_data_control_manager_v1_get_data_device(c.manager, c.seat);
  zwlr_data_control_device_v1_add_listener(c.device, &kDeviceListener, &c);
  // The device tells of the clipboard as it is now.
  if (wl_display_roundtrip(c.display) < 0) return fail(lost_text(kReadPurpose, c.display));
  return {};
}

DataControlClipboard::~DataControlClipboard() {
  if (thread_.joinable()) {
    {
      std::lock_guard lock(calls_mutex_);
      stopping_ = true;
    }
    wake();
    thread_.join();
  }
  if (wake_fd_ >= 0) ::close(wake_fd_);
  Connection& c = *connection_;
  if (!c.display) return;
  for (auto& sending : c.sendings) ::close(sending.fd);
  while (!c.offers.empty()) c.destroy_offer(c.offers.begin()->first);
  if (c.source) zwlr_data_control_source_v1_destroy(c.source);
  if (c.device) zwlr_data_control_device_v1_destroy(c.device);
  if (c.manager) zwlr_data_control_manager_v1_destroy(c.manager);
  if (c.seat) wl_seat_destroy(c.seat);
  if (c.registry) wl_registry_destroy(c.registry);
  wl_display_flush(c.display);
  wl_display_disconnect(c.display);
}

template <class F>
auto DataControlClipboard::call(F work) -> decltype(work()) {
  auto task = std::make_shared<std::packaged_task<decltype(work())()>>(std::move(work));
  auto result = task->get_future();
  {
    std::lock_guard lock(calls_mutex_);
    calls_.emplace_back([task] { (*task)(); });
  }
  wake();
  return result.get();
}

void DataControlClipboard::wake() {
  const std::uint64_t one = 1;
  [[maybe_unused]] auto written = ::write(wake_fd_, &one, sizeof one);
}

// The connection's own loop: the calls handed to it, the compositor's events
// (reads of what we offer among them) and the writing of their answers.
void DataControlClipboard::run() {
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);

  Connection& c = *connection_;
  while (true) {
    std::deque<std::function<void()>> calls;
    {
      std::lock_guard lock(calls_mutex_);
      if (stopping_) return;
      calls.swap(calls_);
    }
    for (auto& work : calls) work();

    std::vector<pollfd> ready = {{wake_fd_, POLLIN, 0}};
    const bool reading = !c.broken() && wl_display_prepare_read(c.display) == 0;
    if (!c.broken() && !reading) {
      wl_display_dispatch_pending(c.display);
      continue;
    }
    if (reading) {
      wl_display_flush(c.display);
      ready.push_back({wl_display_get_fd(c.display), POLLIN, 0});
    }
    // A paste's reader that has all of our data but has not taken it yet is
    // looked at often; the others when the pipe has room.
    int timeout = 1000;
    for (const auto& sending : c.sendings) {
      ready.push_back({sending.fd, static_cast<short>(sending.written() ? 0 : POLLOUT), 0});
      if (sending.written()) timeout = kDrainCheck;
    }
    ::poll(ready.data(), ready.size(), timeout);
    if (reading) {
      if (ready[1].revents & POLLIN) {
        wl_display_read_events(c.display);
      } else {
        wl_display_cancel_read(c.display);
      }
      wl_display_dispatch_pending(c.display);
    }
    c.write_sendings();
    std::uint64_t count = 0;
    [[maybe_unused]] auto drained = ::read(wake_fd_, &count, sizeof count);
  }
}

Result<ClipboardContent> DataControlClipboard::read() {
  for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
    struct Snapshot {
      std::shared_ptr<const ClipboardContent> served;
      std::vector<std::string> types;
      std::uint64_t selection = 0;
      bool empty = false;
    };
    auto snapshot = TRY(call([&]() -> Result<Snapshot> {
      Connection& c = *connection_;
      if (c.broken() || c.device_gone) return fail(lost_text(kReadPurpose, c.display));
      if (wl_display_roundtrip(c.display) < 0) return fail(lost_text(kReadPurpose, c.display));
      if (c.served) return Snapshot{c.served, {}, c.selection_number, false};
      if (!c.selection) return Snapshot{nullptr, {}, c.selection_number, true};
      return Snapshot{nullptr, c.offers[c.selection], c.selection_number, false};
    }));
    if (snapshot.empty) return ClipboardContent{};
    if (snapshot.served) {
      if (snapshot.served->size() > kClipboardContentLimit) return fail(clipboard::too_large_text());
      return *snapshot.served;
    }
    ClipboardContent content;
    std::size_t room = kClipboardContentLimit;
    bool changed = false;
    for (const auto& type : snapshot.types) {
      if (content.find(type)) continue;
      auto fd = receive(snapshot.selection, type);
      if (!fd) {
        changed = true;
        break;
      }
      auto bytes = read_to_end(*fd, room, type);
      ::close(*fd);
      content.items.push_back({type, TRY(std::move(bytes)), "", 8});
      room -= content.items.back().bytes.size();
    }
    if (!changed) return content;
  }
  return fail(clipboard::changing_text());
}

// Asks the owner of the clipboard for one type; fails when the clipboard
// is no longer the one the reading started with.
Result<int> DataControlClipboard::receive(std::uint64_t selection, const std::string& type) {
  return call([&]() -> Result<int> {
    Connection& c = *connection_;
    if (c.broken() || c.selection_number != selection || !c.selection) return fail(clipboard::changing_text());
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return fail(fmt::format("{}: {}", kReadPurpose, std::strerror(errno)));
    zwlr_data_control_offer_v1_receive(c.selection, type.c_str(), pipe_fds[1]);
    wl_display_flush(c.display);
    ::close(pipe_fds[1]);  // the request carries a copy of it
    return pipe_fds[0];
  });
}

Status DataControlClipboard::set(std::shared_ptr<const ClipboardContent> content, bool watched) {
  Connection& c = *connection_;
  if (c.broken() || c.device_gone) return fail(lost_text(kOfferPurpose, c.display));
  zwlr_data_control_source_v1* source = nullptr;
  if (!content->empty()) {
    source = zwlr_data_control_manager_v1_create_data_source(c.manager);
    zwlr_data_control_source_v1_add_listener(source, &kSourceListener, &c);
    for (const auto& item : content->items) zwlr_data_control_source_v1_offer(source, item.type.c_str());
  }
  // The source replaced goes when the compositor cancels it.
  c.source = source;
  c.served = source ? std::move(content) : nullptr;
  c.offer = watch_.offered(watched && source);
  zwlr_data_control_device_v1_set_selection(c.device, source);
  // Once the compositor has answered, the new clipboard is the one a paste gets.
  if (wl_display_roundtrip(c.display) < 0) return fail(lost_text(kOfferPurpose, c.display));
  return {};
}

Status DataControlClipboard::offer(ClipboardContent content) {
  const bool watched = !content.empty();
  auto shared = std::make_shared<const ClipboardContent>(std::move(content));
  return call([&]() -> Status { return set(std::move(shared), watched); });
}

Status DataControlClipboard::mark_paste() {
  return call([&]() -> Status {
    Connection& c = *connection_;
    // Reads the compositor passed on before now are older than the mark.
    if (c.broken() || wl_display_roundtrip(c.display) < 0) return fail(lost_text(kOfferPurpose, c.display));
    watch_.mark();
    return {};
  });
}

bool DataControlClipboard::wait_for_paste_read(std::chrono::milliseconds limit) { return watch_.wait(limit); }

Result<bool> DataControlClipboard::restore(ClipboardContent earlier) {
  auto shared = std::make_shared<const ClipboardContent>(std::move(earlier));
  return call([&]() -> Result<bool> {
    Connection& c = *connection_;
    if (c.broken() || wl_display_roundtrip(c.display) < 0) return fail(lost_text(kOfferPurpose, c.display));
    if (!c.source) return false;
    TRY(set(std::move(shared), false));
    return true;
  });
}

}  // namespace murmurly::platform
