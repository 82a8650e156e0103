/*
 * Plays the source of a drag over a private X connection and an unmapped window. `drop` checks the
 * target's version, takes ownership of the XdndSelection with a real server time, and announces
 * the drag with enter and position messages. From then on a single event loop reacts to the
 * target: it serves requests for the data, answers the status with a drop or a leave, and ends on
 * the finished message. One deadline covers the whole exchange, so a silent window produces an
 * error and not a hang.
 */
#include "xdnd_source.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

namespace murmurly::testing {
namespace {

using Clock = std::chrono::steady_clock;

// The highest version spoken here; a target that declares a lower one is addressed in its own.
constexpr long kVersion = 5;

struct Atoms {
  // `False` creates an atom that does not exist yet, so none of these is `None`, even on a server
  // where no one has used XDND.
  explicit Atoms(Display* display)
      : aware(XInternAtom(display, "XdndAware", False)),
        enter(XInternAtom(display, "XdndEnter", False)),
        position(XInternAtom(display, "XdndPosition", False)),
        status(XInternAtom(display, "XdndStatus", False)),
        leave(XInternAtom(display, "XdndLeave", False)),
        drop(XInternAtom(display, "XdndDrop", False)),
        finished(XInternAtom(display, "XdndFinished", False)),
        selection(XInternAtom(display, "XdndSelection", False)),
        copy(XInternAtom(display, "XdndActionCopy", False)),
        uri_list(XInternAtom(display, "text/uri-list", False)),
        targets(XInternAtom(display, "TARGETS", False)) {}
  Atom aware, enter, position, status, leave, drop, finished, selection, copy, uri_list, targets;
};

// The XDND version the window declares, 0 when it takes no drops.
long declared_version(Display* display, Window window, const Atoms& atoms) {
  // `raw` stays null when the window lacks the property, which is read as version 0.
  Atom type = None;
  int format = 0;
  unsigned long count = 0, remaining = 0;
  unsigned char* raw = nullptr;
  if (XGetWindowProperty(display, window, atoms.aware, 0, 1, False, XA_ATOM, &type, &format, &count, &remaining,
                         &raw) != Success ||
      !raw) {
    return 0;
  }
  // Xlib returns 32-bit properties as an array of C `long`, 8 bytes each on 64-bit Linux, hence
  // the cast to `long*`. A property of another type or format counts as no version at all.
  const long version = (type == XA_ATOM && format == 32 && count == 1) ? *reinterpret_cast<long*>(raw) : 0;
  XFree(raw);
  return version;
}

void send_message(Display* display, Window target, Atom type, std::array<long, 5> data) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.display = display;
  event.xclient.window = target;
  event.xclient.message_type = type;
  event.xclient.format = 32;
  std::copy(data.begin(), data.end(), event.xclient.data.l);
  // With an empty event mask the server delivers the message to the client that created `target`,
  // whatever events it selected. The flush sends it now, as nothing here waits for a reply.
  XSendEvent(display, target, False, NoEventMask, &event);
  XFlush(display);
}

// The next event, or nothing once `deadline` has passed.
bool next_event(Display* display, XEvent& event, Clock::time_point deadline) {
  // Looks at the queue before the clock, so events that have already arrived are still returned
  // after the deadline. It loops because `poll` can wake up before a whole event is there, and a
  // single wait lasts one second at most.
  while (!XPending(display)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd fd{ConnectionNumber(display), POLLIN, 0};
    ::poll(&fd, 1, static_cast<int>(std::min<long>(left, 1000)));
  }
  XNextEvent(display, &event);
  return true;
}

// A server timestamp, taken from the change of a property of our own: the
// selection is owned, and every message dated, from a real moment.
Time server_time(Display* display, Window window, Clock::time_point deadline) {
  const Atom stamp = XInternAtom(display, "MURMURLY_TEST_TIMESTAMP", False);
  // Appending zero bytes changes nothing but still raises a PropertyNotify, which carries the
  // server's time. It arrives only because `open` selected PropertyChangeMask on this window.
  XChangeProperty(display, window, stamp, XA_STRING, 8, PropModeAppend, nullptr, 0);
  XFlush(display);
  XEvent event{};
  // Other events read while waiting are dropped, so this must run before the drag is announced.
  while (next_event(display, event, deadline)) {
    if (event.type == PropertyNotify && event.xproperty.atom == stamp) return event.xproperty.time;
  }
  return CurrentTime;
}

// Answers a request for the dragged data: the addresses for text/uri-list,
// the one type offered for TARGETS, a refusal for anything else.
void answer_request(Display* display, const XSelectionRequestEvent& request, const Atoms& atoms,
                    const std::string& uri_list) {
  // The requestor waits for this SelectionNotify in every case, a refusal included. Selection,
  // target and time are echoed so that it can match the answer to its request.
  XEvent reply{};
  reply.xselection.type = SelectionNotify;
  reply.xselection.display = display;
  reply.xselection.requestor = request.requestor;
  reply.xselection.selection = request.selection;
  reply.xselection.target = request.target;
  reply.xselection.time = request.time;
  // Requestors from before ICCCM 2 name no property: the target is used.
  reply.xselection.property = request.property != None ? request.property : request.target;
  if (request.selection == atoms.selection && request.target == atoms.uri_list) {
    // The data has to be in the requestor's property before the notification goes out, since the
    // requestor reads it on receiving that.
    XChangeProperty(display, request.requestor, reply.xselection.property, atoms.uri_list, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(uri_list.data()), static_cast<int>(uri_list.size()));
  } else if (request.selection == atoms.selection && request.target == atoms.targets) {
    // `Atom` is as wide as `long`, which is what Xlib expects for format 32, so the array can be
    // passed as it is.
    const Atom offered[] = {atoms.targets, atoms.uri_list};
    XChangeProperty(display, request.requestor, reply.xselection.property, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(offered), 2);
  } else {
    // A property of `None` is how ICCCM says that the conversion was refused.
    reply.xselection.property = None;
  }
  XSendEvent(display, request.requestor, False, NoEventMask, &reply);
  XFlush(display);
}

}  // namespace

Result<XdndSource> XdndSource::open() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return fail("cannot open the X display (is DISPLAY set?)");
  // Never mapped: a drag source needs a window to be answered at, not to be seen.
  const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
  XSelectInput(display, window, PropertyChangeMask);
  return XdndSource(display, window);
}

// Leaves the other object without a display, so its destructor returns early and the connection is
// closed only once.
XdndSource::XdndSource(XdndSource&& other) noexcept
    : display_(std::exchange(other.display_, nullptr)), window_(std::exchange(other.window_, 0)) {}

XdndSource::~XdndSource() {
  if (!display_) return;
  XDestroyWindow(display_, window_);
  XCloseDisplay(display_);
}

Result<DropOutcome> XdndSource::drop(XWindowId target, int root_x, int root_y, const std::vector<std::string>& uris,
                                     std::chrono::milliseconds patience) {
  const auto deadline = Clock::now() + patience;
  const Atoms atoms(display_);
  // A window declaring 4 is spoken to as 4, one declaring 6 as 5. A window without the property
  // gives 0 and fails the check below.
  const long version = std::min(kVersion, declared_version(display_, target, atoms));
  if (version < 3) return fail(fmt::format("window 0x{:x} takes no drops (no usable XdndAware)", target));
  std::string uri_list;
  // In text/uri-list every line ends in CR LF, the last one too.
  for (const auto& uri : uris) uri_list += uri + "\r\n";

  const Time time = server_time(display_, window_, deadline);
  XSetSelectionOwner(display_, atoms.selection, window_, time);
  // XSetSelectionOwner reports nothing, and the server silently ignores a request with an outdated
  // time, so the only way to know is to ask who owns it.
  if (XGetSelectionOwner(display_, atoms.selection) != window_) return fail("cannot own XdndSelection");

  // The version sits in the top byte of the second value, 5 << 24 = 0x05000000, and the clear
  // lowest bit says that no longer type list exists.
  const long source = static_cast<long>(window_);
  // Three types or fewer travel in the message itself: no XdndTypeList.
  send_message(display_, target, atoms.enter, {source, version << 24, static_cast<long>(atoms.uri_list), 0, 0});
  // The point is packed into one value, x above y: (300, 18) becomes 0x012C0012. The mask keeps y
  // within its 16 bits.
  send_message(display_, target, atoms.position,
               {source, 0, (static_cast<long>(root_x) << 16) | (root_y & 0xffff), static_cast<long>(time),
                static_cast<long>(atoms.copy)});

  DropOutcome outcome;
  bool dropped = false;
  XEvent event{};
  while (next_event(display_, event, deadline)) {
    // Handled before and after the drop alike, because a window may ask for the data while the
    // drag is still over it.
    if (event.type == SelectionRequest) {
      // Only a request for the addresses counts as asking for the data; one for TARGETS does not.
      outcome.data_asked |= event.xselectionrequest.target == atoms.uri_list;
      answer_request(display_, event.xselectionrequest, atoms, uri_list);
      continue;
    }
    // Status and finished messages both name the sending window in their first value; messages
    // from any other window are ignored.
    if (event.type != ClientMessage || static_cast<XWindowId>(event.xclient.data.l[0]) != target) continue;
    // Once dropped, further status messages are ignored, so XdndDrop is sent only once.
    if (event.xclient.message_type == atoms.status && !dropped) {
      outcome.accepted = (event.xclient.data.l[1] & 1) != 0;
      // A refusal is a valid outcome and not an error: the drag is ended with a leave, and the
      // other flags keep what was seen so far.
      if (!outcome.accepted) {
        send_message(display_, target, atoms.leave, {source, 0, 0, 0, 0});
        return outcome;
      }
      send_message(display_, target, atoms.drop, {source, 0, static_cast<long>(time), 0, 0});
      dropped = true;
    } else if (event.xclient.message_type == atoms.finished && dropped) {
      outcome.finished = true;
      outcome.succeeded = (event.xclient.data.l[1] & 1) != 0;
      return outcome;
    }
  }
  // Reached only when the deadline passes; the text tells which of the two answers was missing.
  return fail(fmt::format("window 0x{:x} stopped answering the drag ({})", target,
                          !dropped ? "no XdndStatus" : "no XdndFinished after XdndDrop"));
}

}  // namespace murmurly::testing
