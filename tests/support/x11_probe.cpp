/*
 * Asks the X server about windows, the clipboard and the screen, and sends it input, over one
 * connection that a probe holds from open() until its destructor. Window searches walk the tree
 * from the root and compare titles; other questions go to a single window or to the root, where
 * the window manager publishes its state. What depends on another client, such as mapping,
 * activation or a clipboard answer, arrives later and is polled for with eventually(). Errors
 * reach a process-wide handler that lets the program go on, so callers learn of trouble from
 * return values; grab_ctrl_shift() swaps that handler for a moment and puts it back.
 */
#include "x11_probe.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/shape.h>

#include <cstdio>
#include <cstring>
#include <thread>
#include <utility>

#include <fmt/format.h>

namespace murmurly::testing {
namespace {

// Memory that Xlib hands out must go back through XFree, not delete; held in a unique_ptr, it is
// freed on the early returns too.
struct XFreeDeleter {
  void operator()(void* data) const {
    if (data) XFree(data);
  }
};

}  // namespace

// The pause between two checks in eventually(): a change is noticed about 50 ms late at worst, and
// five seconds of patience allow roughly 100 checks.
void sleep_for_poll() {
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

namespace {

// Windows come and go while the probe looks at them (a dialog closing while
// the tree is walked): asking about one that has just gone is no failure of
// the test. Xlib's default handler would end the process.
int tolerate_vanished_windows(Display*, XErrorEvent* error) {
  // Returning lets the failed Xlib call come back with its own failure status. BadMatch also comes
  // from XGetImage when the area leaves the screen; capture() then sees a null image.
  if (error->error_code == BadWindow || error->error_code == BadDrawable || error->error_code == BadMatch) return 0;
  char text[256] = {};
  XGetErrorText(error->display, error->error_code, text, sizeof text);
  std::fprintf(stderr, "X11 probe: X error %s (request %d)\n", text, error->request_code);
  return 0;
}

}  // namespace

// The static's initializer runs on the first call only, so later probes share the handler. The
// returned probe owns the connection.
Result<X11Probe> X11Probe::open() {
  // Process-wide, like every Xlib error handler; set before the first request.
  static const auto previous = XSetErrorHandler(tolerate_vanished_windows);
  (void)previous;
  Display* display = XOpenDisplay(nullptr);
  if (!display) return fail("cannot open the X display (is DISPLAY set?)");
  return X11Probe(display);
}

// The source is left with null, so its destructor does not close the connection that now belongs
// to this probe.
X11Probe::X11Probe(X11Probe&& other) noexcept : display_(std::exchange(other.display_, nullptr)) {}

X11Probe::~X11Probe() {
  if (display_) XCloseDisplay(display_);
}

// Prefers the UTF-8 _NET_WM_NAME and falls back to the older WM_NAME, the one XStoreName sets. A
// window with neither, or one that has gone, gives nullopt.
std::optional<std::string> X11Probe::title_of(XWindowId window) {
  Atom utf8 = XInternAtom(display_, "UTF8_STRING", False);
  Atom net_wm_name = XInternAtom(display_, "_NET_WM_NAME", False);
  Atom type = None;
  int format = 0;
  unsigned long count = 0, remaining = 0;
  unsigned char* raw = nullptr;
  // The length counts 32-bit units, so 1024 reads at most 4096 bytes of title. A missing property
  // still returns Success, with raw left null.
  if (XGetWindowProperty(display_, window, net_wm_name, 0, 1024, False, utf8, &type, &format, &count, &remaining,
                         &raw) == Success &&
      raw) {
    std::unique_ptr<unsigned char, XFreeDeleter> data(raw);
    if (type == utf8 && format == 8) return std::string(reinterpret_cast<char*>(raw), count);
  }
  char* name = nullptr;
  if (XFetchName(display_, window, &name) && name) {
    std::string text(name);
    XFree(name);
    return text;
  }
  return std::nullopt;
}

// Depth first, testing the children but not the parent itself. A window that matches is searched
// as well, since window managers often put an application's window inside a frame of their own.
void X11Probe::collect_titled(XWindowId parent, std::string_view title, std::vector<XWindowId>& found) {
  Window root = 0, parent_of = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  // A window that vanished during the walk adds nothing, and its siblings are still visited.
  if (!XQueryTree(display_, parent, &root, &parent_of, &children, &count)) return;
  std::unique_ptr<Window, XFreeDeleter> owned(children);
  for (unsigned int i = 0; i < count; ++i) {
    if (auto name = title_of(children[i]); name && *name == title) found.push_back(children[i]);
    collect_titled(children[i], title, found);
  }
}

std::vector<XWindowId> X11Probe::windows_titled(std::string_view title) {
  std::vector<XWindowId> found;
  collect_titled(DefaultRootWindow(display_), title, found);
  return found;
}

// IsViewable needs every ancestor mapped too: a mapped window inside an unmapped parent counts as
// not viewable.
bool X11Probe::is_viewable(XWindowId window) {
  XWindowAttributes attributes{};
  if (!XGetWindowAttributes(display_, window, &attributes)) return false;
  return attributes.map_state == IsViewable;
}

bool X11Probe::any_viewable_titled(std::string_view title) {
  for (XWindowId window : windows_titled(title)) {
    if (is_viewable(window)) return true;
  }
  return false;
}

std::optional<XWindowId> X11Probe::active_window() {
  Atom active = XInternAtom(display_, "_NET_ACTIVE_WINDOW", False);
  Atom type = None;
  int format = 0;
  unsigned long count = 0, remaining = 0;
  unsigned char* raw = nullptr;
  if (XGetWindowProperty(display_, DefaultRootWindow(display_), active, 0, 1, False, XA_WINDOW, &type, &format,
                         &count, &remaining, &raw) != Success ||
      !raw) {
    return std::nullopt;
  }
  std::unique_ptr<unsigned char, XFreeDeleter> data(raw);
  if (count < 1 || format != 32) return std::nullopt;
  // Format 32 data arrives as C longs, 8 bytes each on 64-bit Linux, so reading it as uint32_t
  // would be wrong. A stored 0 comes back as 0, not as nullopt.
  return static_cast<XWindowId>(*reinterpret_cast<unsigned long*>(raw));
}

std::vector<std::pair<int, int>> X11Probe::icon_sizes(XWindowId window) {
  Atom icon = XInternAtom(display_, "_NET_WM_ICON", False);
  Atom type = None;
  int format = 0;
  unsigned long count = 0, remaining = 0;
  unsigned char* raw = nullptr;
  std::vector<std::pair<int, int>> sizes;
  // Reads at most 1 << 20 values, that is 4 MiB of property data; icons beyond that are not
  // listed.
  if (XGetWindowProperty(display_, window, icon, 0, 1 << 20, False, XA_CARDINAL, &type, &format, &count, &remaining,
                         &raw) != Success ||
      !raw) {
    return sizes;
  }
  std::unique_ptr<unsigned char, XFreeDeleter> data(raw);
  if (format != 32) return sizes;
  // Xlib hands 32-bit properties over as longs: width, height, then the pixels.
  const auto* values = reinterpret_cast<const unsigned long*>(raw);
  // The condition keeps both header values inside the data. With a 16x16 and then a 32x32 icon,
  // count is 1284: at goes 0, 258 (2 + 256), 1284 (258 + 2 + 1024), and the loop ends.
  for (unsigned long at = 0; at + 2 <= count;) {
    const unsigned long width = values[at], height = values[at + 1];
    sizes.emplace_back(static_cast<int>(width), static_cast<int>(height));
    at += 2 + width * height;
  }
  return sizes;
}

// The server's own keyboard focus, which can differ from active_window(): it may be a child
// window, or the special values None or PointerRoot.
XWindowId X11Probe::input_focus() {
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(display_, &focus, &revert);
  return focus;
}

void X11Probe::activate(XWindowId window) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display_, "_NET_ACTIVE_WINDOW", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = 2;  // from a pager: the user asked for it
  event.xclient.data.l[1] = CurrentTime;
  // The message goes to the root window with the masks a window manager listens on. It is only a
  // request, so callers who need the result must poll active_window().
  XSendEvent(display_, DefaultRootWindow(display_), False, SubstructureRedirectMask | SubstructureNotifyMask,
             &event);
  XFlush(display_);
}

Result<XWindowId> X11Probe::open_focused_window(std::string_view title) {
  const int screen = DefaultScreen(display_);
  Window window = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 40, 40, 320, 200, 0,
                                      BlackPixel(display_, screen), WhitePixel(display_, screen));
  const std::string name(title);
  XStoreName(display_, window, name.c_str());
  // Tells the window manager that this window wants keyboard focus; without the hint some may not
  // give it any.
  XWMHints hints{};
  hints.flags = InputHint;
  hints.input = True;
  XSetWMHints(display_, window, &hints);
  XMapRaised(display_, window);
  XSync(display_, False);
  // Mapping passes through the window manager, so it is not finished when XSync returns.
  // Activation is asked for only once the window is viewable.
  if (!eventually([&] { return is_viewable(window); })) return fail("the test window was never mapped");
  activate(window);
  if (!eventually([&] { return active_window() == window; })) return fail("the test window never became active");
  return static_cast<XWindowId>(window);
}

void X11Probe::close_window(XWindowId window) {
  XDestroyWindow(display_, window);
  // Waits until the server has handled the request, so later queries no longer find the window.
  XSync(display_, False);
}

// Asks the CLIPBOARD owner to write its content as UTF-8 into a property on a private window, then
// polls for the SelectionNotify event that says it is done.
Result<std::string> X11Probe::clipboard_text(std::chrono::milliseconds patience) {
  // Never mapped; it exists only to receive the answer.
  Window requester = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
  Atom clipboard = XInternAtom(display_, "CLIPBOARD", False);
  Atom utf8 = XInternAtom(display_, "UTF8_STRING", False);
  Atom target = XInternAtom(display_, "MURMURLY_TEST_CLIPBOARD", False);
  XConvertSelection(display_, clipboard, utf8, target, requester, CurrentTime);
  XFlush(display_);

  Result<std::string> result = fail("the clipboard owner never answered");
  const bool answered = eventually(
      [&] {
        XEvent event;
        // Does not block, and takes only this window's SelectionNotify, leaving other events in
        // the queue.
        if (!XCheckTypedWindowEvent(display_, requester, SelectionNotify, &event)) return false;
        // None means that nobody owns the clipboard or that the owner cannot supply UTF-8 text.
        if (event.xselection.property == None) {
          result = fail("the clipboard is empty");
          return true;
        }
        Atom type = None;
        int format = 0;
        unsigned long count = 0, remaining = 0;
        unsigned char* raw = nullptr;
        // Reads up to 4 MiB; True deletes the property once it has been read to its end.
        XGetWindowProperty(display_, requester, target, 0, 1 << 20, True, AnyPropertyType, &type, &format, &count,
                           &remaining, &raw);
        std::unique_ptr<unsigned char, XFreeDeleter> data(raw);
        result = raw ? std::string(reinterpret_cast<char*>(raw), count) : std::string();
        return true;
      },
      patience);
  XDestroyWindow(display_, requester);
  XSync(display_, False);
  if (!answered) return fail("the clipboard owner never answered");
  return result;
}

std::optional<X11Probe::Geometry> X11Probe::geometry(XWindowId window) {
  XWindowAttributes attributes{};
  if (!XGetWindowAttributes(display_, window, &attributes)) return std::nullopt;
  Window child = 0;
  Geometry result{0, 0, attributes.width, attributes.height};
  // The attributes give a position relative to the parent, often a frame, so the window's own
  // corner is translated to the root. A window at (5, 25) in a borderless frame at (100, 100)
  // gives (105, 125).
  XTranslateCoordinates(display_, window, DefaultRootWindow(display_), 0, 0, &result.x, &result.y, &child);
  return result;
}

X11Probe::Geometry X11Probe::screen() {
  const int number = DefaultScreen(display_);
  return {0, 0, DisplayWidth(display_, number), DisplayHeight(display_, number)};
}

Result<X11Probe::Picture> X11Probe::capture(const Geometry& area) {
  XImage* image = XGetImage(display_, DefaultRootWindow(display_), area.x, area.y,
                            static_cast<unsigned>(area.width), static_cast<unsigned>(area.height), AllPlanes, ZPixmap);
  if (!image) return fail(fmt::format("cannot read the screen at {}x{}+{}+{}", area.width, area.height, area.x, area.y));
  Picture picture{area.width, area.height, {}};
  picture.pixels.reserve(static_cast<std::size_t>(area.width) * area.height);
  // Row by row, as Picture::at() expects: at width 320, pixel (10, 2) has index 650. The mask
  // drops bits above the colour, so 0xff102030 becomes 0x102030.
  for (int y = 0; y < area.height; ++y)
    for (int x = 0; x < area.width; ++x) picture.pixels.push_back(XGetPixel(image, x, y) & 0xffffff);
  XDestroyImage(image);
  return picture;
}

bool X11Probe::takes_pointer_input(XWindowId window) {
  int count = 0;
  int ordering = 0;
  // A window that never set an input shape reports one rectangle covering it; zero rectangles
  // means the shape was made empty.
  XRectangle* rectangles = XShapeGetRectangles(display_, window, ShapeInput, &count, &ordering);
  if (rectangles) XFree(rectangles);
  return count > 0;
}

void X11Probe::move_pointer(int x, int y) {
  // Screen -1 means the one the pointer is on.
  XTestFakeMotionEvent(display_, -1, x, y, CurrentTime);
  XSync(display_, False);
}

void X11Probe::press_button(bool down) {
  XTestFakeButtonEvent(display_, 1, down ? True : False, CurrentTime);
  XSync(display_, False);
}

void X11Probe::drag(int from_x, int from_y, int to_x, int to_y) {
  move_pointer(from_x, from_y);
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  press_button(true);
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  constexpr int kSteps = 12;
  for (int step = 1; step <= kSteps; ++step) {
    // Multiplying before dividing keeps the path even and ends it exactly on the target: from 100
    // to 200, step 1 gives 108 and step 12 gives 200.
    move_pointer(from_x + (to_x - from_x) * step / kSteps, from_y + (to_y - from_y) * step / kSteps);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  press_button(false);
}

// Sends only the key itself with no modifiers, so "A" presses the same key as "a". The copy
// supplies the terminating null that XStringToKeysym needs.
void X11Probe::press_key(std::string_view key_name) {
  const KeySym symbol = XStringToKeysym(std::string(key_name).c_str());
  const KeyCode code = XKeysymToKeycode(display_, symbol);
  XTestFakeKeyEvent(display_, code, True, CurrentTime);
  XTestFakeKeyEvent(display_, code, False, CurrentTime);
  XSync(display_, False);
}

}  // namespace murmurly::testing

namespace murmurly::testing {
namespace {

// A global because an Xlib error handler gets no user data; reset before each grab.
int grab_refusals = 0;

int count_refusal(Display*, XErrorEvent* error) {
  if (error->error_code == BadAccess) ++grab_refusals;
  return 0;
}

}  // namespace

Result<void> X11Probe::grab_ctrl_shift(std::string_view key_name) {
  const KeySym keysym = XStringToKeysym(std::string(key_name).c_str());
  const KeyCode code = keysym == NoSymbol ? 0 : XKeysymToKeycode(display_, keysym);
  // Zero must not reach XGrabKey, where it means AnyKey and would grab the whole keyboard.
  if (code == 0) return fail(fmt::format("no key types {}", key_name));
  // Errors from earlier requests still reach the usual handler, not the counter.
  XSync(display_, False);
  grab_refusals = 0;
  auto* previous = XSetErrorHandler(count_refusal);
  const Window root = DefaultRootWindow(display_);
  XGrabKey(display_, code, ControlMask | ShiftMask, root, True, GrabModeAsync, GrabModeAsync);
  // XGrabKey reports no status; a refusal arrives later as a BadAccess error. This round trip
  // makes sure it has been counted before the count is read.
  XSync(display_, False);
  const bool refused = grab_refusals > 0;
  if (!refused) XUngrabKey(display_, code, ControlMask | ShiftMask, root);
  // Errors from the release must arrive before the previous handler returns.
  XSync(display_, False);
  XSetErrorHandler(previous);
  if (refused) return fail(fmt::format("Ctrl+Shift+{} is held by another client", key_name));
  return {};
}

}  // namespace murmurly::testing
