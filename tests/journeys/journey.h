#pragma once
// Drives the real application the way a person does: clicks its elements,
// types with real key presses into the focused window, reads back what the
// page shows, and keeps a picture of each screen it passes.
#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "running_app.h"
#include "x11_probe.h"

struct _XDisplay;

namespace murmurly::testing {

using namespace std::chrono_literals;

// Generous: a loaded two-core machine may take seconds for what normally
// takes milliseconds. Waits end as soon as the condition holds.
inline constexpr auto kPatience = 30s;

// Key presses through XTEST: they reach whichever window has the keyboard
// focus, exactly as a keyboard's would.
class Keyboard {
 public:
  static Result<Keyboard> open();
  Keyboard(Keyboard&& other) noexcept;
  Keyboard& operator=(Keyboard&&) = delete;
  Keyboard(const Keyboard&) = delete;
  ~Keyboard();

  // Printable ASCII, with Shift where the character needs it.
  Status type(std::string_view text);
  // Presses the keys (X keysym names) in order and releases them in reverse.
  Status chord(const std::vector<std::string>& keys);
  // The two halves of a chord, for keys held down a while.
  Status press(const std::vector<std::string>& keys);
  Status release(const std::vector<std::string>& keys);

 private:
  explicit Keyboard(_XDisplay* display) : display_(display) {}
  Result<std::vector<unsigned char>> codes_of(const std::vector<std::string>& keys);
  _XDisplay* display_ = nullptr;
};

// One window's page, seen and handled through its data-testid hooks.
class Page {
 public:
  Page(RunningApp& app, std::string window) : app_(app), window_(std::move(window)) {}

  // The element's state once it matches `until` (see probes/element.js); a
  // test failure naming what was seen when it never does.
  Json expect(std::string_view test_id, const Json& until = Json::object(),
              std::chrono::milliseconds patience = kPatience);
  // The element's state now, or null.
  Json peek(std::string_view test_id);
  // Every element carrying this test id, in document order.
  Json all(std::string_view test_id);
  void expect_absent(std::string_view test_id, std::chrono::milliseconds patience = kPatience);
  // The text of the element once present (and not empty).
  std::string text(std::string_view test_id);

  void click(std::string_view test_id);
  // Clicks shortly after the page has answered: for clicks after which the
  // page cannot answer (a dialog opens, the page reloads, the window closes).
  void click_later(std::string_view test_id);
  void choose(std::string_view test_id, std::string_view value);
  // Focuses the field, then types into it key by key, replacing its text.
  void type_into(std::string_view test_id, std::string_view text, Keyboard& keyboard);
  void blur();

  // A toast with this tone and text.
  void expect_toast(std::string_view tone, std::string_view message);
  void dismiss_toast();

  Result<Json> run(std::string_view probe, const Json& input = Json::object());
  std::string_view window() const { return window_; }

 private:
  void press(std::string_view test_id, std::chrono::milliseconds later);

  RunningApp& app_;
  std::string window_;
};

// A member of a JSON object; null when the value is no object or lacks it
// (a failed call has already been reported and reads as null).
inline Json member(const Json& object, std::string_view key) {
  if (!object.is_object()) return Json(nullptr);
  auto it = object.find(std::string(key));
  return it == object.end() ? Json(nullptr) : *it;
}

// Where the pictures go: a fixed folder of the build, kept after the tests.
std::filesystem::path screenshot_dir();
// Saves a picture of the window as <dir>/<name>.png.
void screenshot(RunningApp& app, std::string_view window, std::string_view name);

// The core's answer to a command sent the way the page sends it, once the
// database is open; a failure when the command fails.
Json core_call(RunningApp& app, std::string_view command, const Json& args = Json::object());

// Answers the confirmation dialog that the last click_later in the main
// window opened, by pressing `key` ("Return", "Escape") once it is up. The
// dialog holds the page, so whether it is up is told by a page that does
// not answer; each look uses a connection of its own, left behind unanswered.
void answer_dialog(const std::filesystem::path& control_socket, Keyboard& keyboard, const std::string& key);

// While it lives, X errors about windows are ignored: dialogs make and drop
// short-lived windows (pop-ups, tooltips), and a window gone in the middle of
// a look at the window tree is no failure of the application.
class ToleratingVanishedWindows {
 public:
  ToleratingVanishedWindows();
  ~ToleratingVanishedWindows();
  ToleratingVanishedWindows(const ToleratingVanishedWindows&) = delete;
  ToleratingVanishedWindows& operator=(const ToleratingVanishedWindows&) = delete;

 private:
  void* previous_;
};

// Brings the main window to the front and waits until it has the keyboard.
void focus_main_window(RunningApp& app, X11Probe& x11);

// Waits for the page to settle after a start or reload: the start-up loads
// done and a layout chosen. Returns "layout-main" or "layout-onboarding".
std::string wait_for_layout(Page& main);

// The application with a home of its own, started when asked.
struct LaunchedApp {
  std::optional<AppHome> home;
  std::unique_ptr<RunningApp> app;

  void start(const std::map<std::string, std::string>& environment = {});
};

}  // namespace murmurly::testing
