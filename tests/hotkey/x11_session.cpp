#include "x11_session.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "fixtures/subprocess.h"

namespace murmurly::testing {

namespace x11 = platform::x11;

bool have_display() {
  const char* display = std::getenv("DISPLAY");
  return display && *display;
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  if (const char* old = std::getenv(name)) saved_ = old;
  if (value) {
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() {
  if (saved_) {
    setenv(name_.c_str(), saved_->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

Status xdotool(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/env", "xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto result = run_process(argv, {});
  if (result.exit_code != 0) return fail("xdotool failed: " + result.err);
  return {};
}

Result<OtherClient> OtherClient::connect() {
  auto display = TRY(x11::open_display("test client"));
  return OtherClient(std::move(display));
}

Status OtherClient::grab(xcb_keysym_t keysym, std::uint16_t modifiers) {
  auto mapping = TRY(keyboard_mapping());
  auto keycode = mapping.find(keysym);
  if (!keycode) return fail("no key for the keysym");
  auto cookie = xcb_grab_key_checked(display_.get(), 0, display_.root, modifiers, *keycode, XCB_GRAB_MODE_ASYNC,
                                     XCB_GRAB_MODE_ASYNC);
  x11::Owned<xcb_generic_error_t> error(xcb_request_check(display_.get(), cookie));
  if (error) return fail("X error " + std::to_string(error->error_code));
  return {};
}

std::uint16_t OtherClient::modifier_state() {
  x11::Owned<xcb_query_pointer_reply_t> pointer(
      xcb_query_pointer_reply(display_.get(), xcb_query_pointer(display_.get(), display_.root), nullptr));
  return pointer ? pointer->mask & 0xff : 0;
}

int OtherClient::mapping_changes() {
  // A round trip: every notification sent before it has arrived.
  x11::Owned<xcb_get_input_focus_reply_t>(
      xcb_get_input_focus_reply(display_.get(), xcb_get_input_focus(display_.get()), nullptr));
  int changes = 0;
  while (x11::Owned<xcb_generic_event_t> event{xcb_poll_for_queued_event(display_.get())}) {
    if ((event->response_type & 0x7f) == XCB_MAPPING_NOTIFY) ++changes;
  }
  return changes;
}

Result<x11::KeyboardMapping> OtherClient::keyboard_mapping() { return x11::KeyboardMapping::read(display_.get()); }

Result<std::unique_ptr<TypingTarget>> TypingTarget::start(const std::filesystem::path& file) {
  pid_t pid = fork();
  if (pid < 0) return fail("fork failed");
  if (pid == 0) {
    // The plain input method: what arrives is what was typed, no composing.
    setenv("GTK_IM_MODULE", "gtk-im-context-simple", 1);
    execl(MURMURLY_TYPING_TARGET, MURMURLY_TYPING_TARGET, file.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  std::unique_ptr<TypingTarget> target(new TypingTarget(pid, file));
  // The file appears when the window has the keyboard focus. A window
  // manager may keep a new window from taking it, so it is asked to give it,
  // as a taskbar would.
  const std::string title = "^Murmurly typing target " + std::to_string(pid) + "$";
  bool exited = false;
  bool ready = eventually(
      [&] {
        exited = waitpid(pid, nullptr, WNOHANG) == pid;
        if (exited || std::filesystem::exists(file)) return true;
        (void)xdotool({"search", "--name", title, "windowactivate"});
        return false;
      },
      std::chrono::seconds(60));
  if (exited) {
    target->pid_ = -1;
    return fail("the typing target exited at start");
  }
  if (!ready) return fail("the typing target never got the keyboard focus");
  return target;
}

TypingTarget::~TypingTarget() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  waitpid(pid_, nullptr, 0);
}

std::string TypingTarget::text() const {
  std::ifstream in(file_, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

bool TypingTarget::shows(const std::string& expected, std::chrono::milliseconds patience) const {
  return eventually([&] { return text() == expected; }, patience);
}

}  // namespace murmurly::testing
