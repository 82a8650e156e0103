/*
 * Turns the steps of a journey into work on a running application and reports what goes wrong as
 * test failures. Keys travel as XTEST events over an X connection of their own, while page reads
 * and clicks load a probe script from disk, run it in the window over the control connection and
 * parse the JSON text it answers. expect and the clicks hand the probe a time limit; peek and all
 * read once. Keys reach the focused window, so focus_main_window has to come before typing, and
 * LaunchedApp::start has to succeed before its app is used.
 */
#include "journey.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
// Xlib's Status is a macro; below, Status is the project's own type.
#undef Status

#include <algorithm>
#include <fstream>
#include <iostream>
#include <iterator>
#include <thread>
#include <utility>

#include <fmt/format.h>

namespace murmurly::testing {

// ---------------------------------------------------------------- Keyboard

Result<Keyboard> Keyboard::open() {
  // A null name makes Xlib take the display from the DISPLAY environment variable.
  _XDisplay* display = XOpenDisplay(nullptr);
  if (!display) return fail("cannot open the X display");
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(display, &event_base, &error_base, &major, &minor)) {
    XCloseDisplay(display);
    return fail("the X server has no XTEST extension");
  }
  // The temporary is moved into the Result, so from here on the connection belongs to the returned
  // Keyboard, whose destructor closes it.
  return Keyboard(display);
}

// The source is left with a null display, which its destructor skips; without that the connection
// would be closed twice.
Keyboard::Keyboard(Keyboard&& other) noexcept : display_(std::exchange(other.display_, nullptr)) {}

Keyboard::~Keyboard() {
  if (display_) XCloseDisplay(display_);
}

namespace {

// A pause between key events, as fingers leave: the page handles each key on
// its own and nothing is coalesced.
void between_keys() { std::this_thread::sleep_for(15ms); }

// XSync waits until the server has taken the event, so the pause starts after delivery and not
// while the event sits in Xlib's buffer. A plain letter is two such events, about 30 ms, and a
// shifted one four, about 60 ms.
void send_key(_XDisplay* display, KeyCode code, bool down) {
  XTestFakeKeyEvent(display, code, down ? True : False, CurrentTime);
  XSync(display, False);
  between_keys();
}

}  // namespace

Status Keyboard::type(std::string_view text) {
  const KeyCode shift = XKeysymToKeycode(display_, XStringToKeysym("Shift_L"));
  for (const char c : text) {
    // Where char is signed, bytes above 0x7f are negative and fall under the first test, so UTF-8
    // text is refused, as are tabs and line breaks. Characters before the refused one have been
    // typed by then.
    if (c < 0x20 || c > 0x7e) return fail(fmt::format("cannot type the byte {:#04x}", static_cast<unsigned char>(c)));
    // Printable ASCII characters are their own keysyms.
    const KeySym symbol = static_cast<KeySym>(c);
    const KeyCode code = XKeysymToKeycode(display_, symbol);
    if (code == 0) return fail(fmt::format("no key on this keyboard types '{}'", c));
    // The symbol at level 0 is what the key gives without Shift. For 'A' the keycode is that of
    // the 'a' key, level 0 answers 'a', the two differ and Shift is held; for 'a' they match and
    // it is not.
    const bool shifted = XkbKeycodeToKeysym(display_, code, 0, 0) != symbol;
    if (shifted) send_key(display_, shift, true);
    send_key(display_, code, true);
    send_key(display_, code, false);
    if (shifted) send_key(display_, shift, false);
  }
  return {};
}

// Resolves every name before a single key moves, so an unknown name in the middle of a chord
// leaves no earlier key held down. The order of the names is kept.
Result<std::vector<unsigned char>> Keyboard::codes_of(const std::vector<std::string>& keys) {
  std::vector<unsigned char> codes;
  for (const auto& name : keys) {
    const KeySym symbol = XStringToKeysym(name.c_str());
    const KeyCode code = symbol == NoSymbol ? 0 : XKeysymToKeycode(display_, symbol);
    if (code == 0) return fail(fmt::format("no key named {}", name));
    codes.push_back(code);
  }
  return codes;
}

Status Keyboard::press(const std::vector<std::string>& keys) {
  const auto codes = TRY(codes_of(keys));
  for (const auto code : codes) send_key(display_, code, true);
  return {};
}

Status Keyboard::release(const std::vector<std::string>& keys) {
  const auto codes = TRY(codes_of(keys));
  // Last pressed goes up first: Control_L, Shift_L, s is released as s, Shift_L, Control_L, so the
  // modifiers still hold when the main key leaves.
  for (auto it = codes.rbegin(); it != codes.rend(); ++it) send_key(display_, *it, false);
  return {};
}

Status Keyboard::chord(const std::vector<std::string>& keys) {
  // An early return here leaves nothing to release, because press fails just on resolving names,
  // before it sends an event.
  TRY(press(keys));
  return release(keys);
}

// ---------------------------------------------------------------- Page

Result<Json> Page::run(std::string_view probe, const Json& input) {
  const auto file = std::filesystem::path(MURMURLY_JOURNEY_PROBES_DIR) / fmt::format("{}.js", probe);
  std::ifstream in(file);
  if (!in) return fail(fmt::format("no probe {}", file.string()));
  const std::string script{std::istreambuf_iterator<char>(in), {}};
  Json args = Json::object();
  // The input crosses as one JSON text inside the arguments, and the answer comes back the same
  // way, hence the string check and the parse below.
  args["input"] = json::dump(input);
  auto answer = TRY(app_.control().eval(window_, script, args));
  if (!answer.is_string()) return fail(fmt::format("probe {} answered {}, not a JSON text", probe, json::dump(answer)));
  return json::parse(answer.get<std::string>());
}

// The probe does the waiting inside the page, and the loop here repeats the call when it fails
// outright. An answer that says "not satisfied" ends the loop at once, since the probe has then
// used up its time. A mismatch is a non-fatal failure and the last state seen is still returned.
Json Page::expect(std::string_view test_id, const Json& until, std::chrono::milliseconds patience) {
  Json input = Json::object();
  input["testId"] = std::string(test_id);
  input["until"] = until;
  input["waitMs"] = patience.count();
  // A reload (the end of onboarding) can cut a read short; the page that
  // follows is read again until the patience is spent.
  const auto deadline = std::chrono::steady_clock::now() + patience;
  auto seen = run("element", input);
  while (!seen && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(200ms);
    // Each retry gets what is left of the patience: with 30000 ms, a read that fails after 2 s and
    // the 200 ms pause leave 27800. Once the deadline has passed, 0 is sent in place of a negative
    // number.
    input["waitMs"] = std::max<std::int64_t>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
    seen = run("element", input);
  }
  if (!seen) {
    ADD_FAILURE() << "reading " << test_id << " failed: " << seen.error();
    return Json(nullptr);
  }
  if ((*seen)["satisfied"] != true) {
    ADD_FAILURE() << test_id << " never became " << json::dump(until) << "; last seen: " << json::dump((*seen)["element"]);
  }
  return (*seen)["element"];
}

// Sends neither a condition nor a wait, so the answer is the state of this moment. Null stands for
// an absent element and for a failed read alike, but the latter also fails the test.
Json Page::peek(std::string_view test_id) {
  Json input = Json::object();
  input["testId"] = std::string(test_id);
  auto seen = run("element", input);
  if (!seen) {
    ADD_FAILURE() << "reading " << test_id << " failed: " << seen.error();
    return Json(nullptr);
  }
  return (*seen)["element"];
}

Json Page::all(std::string_view test_id) {
  Json input = Json::object();
  input["testId"] = std::string(test_id);
  auto found = run("elements", input);
  if (!found) {
    ADD_FAILURE() << "listing " << test_id << " failed: " << found.error();
    return Json::array();
  }
  return *found;
}

void Page::expect_absent(std::string_view test_id, std::chrono::milliseconds patience) {
  expect(test_id, Json{{"absent", true}}, patience);
}

std::string Page::text(std::string_view test_id) {
  // An element that is missing has been reported by expect already; the empty string just lets the
  // caller go on.
  Json seen = expect(test_id);
  return seen.is_object() ? seen.value("text", std::string()) : std::string();
}

void Page::click(std::string_view test_id) { press(test_id, 0ms); }

void Page::click_later(std::string_view test_id) { press(test_id, 300ms); }

// Both kinds of click share the 30000 ms wait for the element. With laterMs at 300 the probe
// answers first and the click follows, so a dialog or reload it causes cannot swallow the answer.
void Page::press(std::string_view test_id, std::chrono::milliseconds later) {
  Json input = Json::object();
  input["testId"] = std::string(test_id);
  input["waitMs"] = std::chrono::milliseconds(kPatience).count();
  input["laterMs"] = later.count();
  auto clicked = run("click", input);
  if (!clicked) {
    ADD_FAILURE() << "clicking " << test_id << " failed: " << clicked.error();
  } else if ((*clicked)["clicked"] != true) {
    ADD_FAILURE() << "could not click " << test_id << ": " << json::dump(*clicked);
  }
}

void Page::choose(std::string_view test_id, std::string_view value) {
  Json input = Json::object();
  input["testId"] = std::string(test_id);
  input["value"] = std::string(value);
  auto chosen = run("choose_option", input);
  if (!chosen || (*chosen)["chosen"] != true) {
    ADD_FAILURE() << "could not choose " << value << " in " << test_id << ": "
                  << (chosen ? json::dump(*chosen) : chosen.error());
  }
}

// The assertions return from this method alone; a caller that must stop has to check for a fatal
// failure itself.
void Page::type_into(std::string_view test_id, std::string_view text, Keyboard& keyboard) {
  expect(test_id);
  auto focused = run("focus", Json{{"testId", std::string(test_id)}});
  ASSERT_TRUE(focused) << focused.error();
  ASSERT_EQ((*focused)["focused"], true) << "cannot focus " << test_id;
  // XTEST keys go to the focused window, so with the focus elsewhere the text would land in
  // another program.
  ASSERT_EQ((*focused)["documentHasFocus"], true) << "the window does not have the keyboard";
  if (text.empty()) {
    // Selected by the focus: one BackSpace empties the field.
    ASSERT_TRUE(keyboard.chord({"BackSpace"}));
  } else {
    auto typed = keyboard.type(text);
    ASSERT_TRUE(typed) << typed.error();
  }
  // Keys are handled after they are sent; waiting for the exact text means a following click finds
  // the field complete.
  expect(test_id, Json{{"value", std::string(text)}});
}

void Page::blur() {
  auto done = run("focus", Json{{"testId", ""}});
  if (!done) ADD_FAILURE() << "blur failed: " << done.error();
}

void Page::expect_toast(std::string_view tone, std::string_view message) {
  expect("toast-message", Json{{"text", std::string(message)}});
  // One second is enough here, as the message wait above has already seen the toast on screen.
  expect("toast", Json{{"data", Json{{"tone", std::string(tone)}}}}, 1s);
}

// Waits until the toast is gone, so that a later expect_toast cannot be met by this old one.
void Page::dismiss_toast() {
  if (peek("toast").is_null()) return;
  click("toast-dismiss");
  expect_absent("toast");
}

// ---------------------------------------------------------------- app-wide

std::filesystem::path screenshot_dir() {
  // The static initialiser runs once per process, at the first picture, so the folder is made and
  // printed one time.
  static const std::filesystem::path dir = [] {
    std::filesystem::path path(MURMURLY_SCREENSHOT_DIR);
    std::error_code ignored;
    std::filesystem::create_directories(path, ignored);
    std::cout << "screenshots: " << path.string() << std::endl;
    return path;
  }();
  return dir;
}

void screenshot(RunningApp& app, std::string_view window, std::string_view name) {
  const auto file = screenshot_dir() / fmt::format("{}.png", name);
  // A view fades in over 0.18 s; the picture should show it settled.
  std::this_thread::sleep_for(400ms);
  auto saved = app.control().snapshot(window, file);
  EXPECT_TRUE(saved) << "no screenshot " << name << ": " << saved.error();
}

Json core_call(RunningApp& app, std::string_view command, const Json& args) {
  Json answer;
  // Polls while the core says its database is not open yet. A call that fails as such is wrapped
  // as a refusal and ends the wait, since it is not that passing state.
  const bool answered = X11Probe::eventually(
      [&] {
        auto reply = app.invoke("main", command, args);
        if (!reply) {
          answer = Json{{"ok", false}, {"value", reply.error()}};
          return true;
        }
        answer = std::move(*reply);
        return answer.value("value", Json()) != "database not initialized";
      },
      kPatience);
  if (!answered || answer["ok"] != true) {
    ADD_FAILURE() << command << " failed: " << json::dump(answer);
    // Null lets member() chains in the tests go on without a crash after the failure is recorded.
    return Json(nullptr);
  }
  return answer["value"];
}

// Each look has three outcomes: a value means the click has returned, null means it has not run
// yet, and no answer within 1.5 s means the dialog is holding the page, so the key is pressed. The
// loop then looks again, which confirms the answer or presses once more.
void answer_dialog(const std::filesystem::path& control_socket, Keyboard& keyboard, const std::string& key) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < deadline) {
    auto look = ControlClient::connect(control_socket, 5s);
    ASSERT_TRUE(look) << look.error();
    look->set_timeout(1500ms);
    auto clicked = look->eval("main", "return window.__journeyClickDone ?? null;");
    if (clicked && !clicked->is_null()) return;  // the click has returned: answered
    if (clicked) {
      std::this_thread::sleep_for(100ms);  // the click has not run yet
      continue;
    }
    ASSERT_TRUE(keyboard.chord({key}));
  }
  ADD_FAILURE() << "the confirmation dialog was never answered with " << key;
}

namespace {
// Xlib's default handler ends the process on such an error; the value returned here is ignored by
// Xlib.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }
}  // namespace

// The handler is shared by the whole process, so the former one is kept and put back by the
// destructor. Nested objects have to end in reverse order.
ToleratingVanishedWindows::ToleratingVanishedWindows()
    : previous_(reinterpret_cast<void*>(XSetErrorHandler(ignore_x_error))) {}

ToleratingVanishedWindows::~ToleratingVanishedWindows() {
  XSetErrorHandler(reinterpret_cast<XErrorHandler>(previous_));
}

void focus_main_window(RunningApp& app, X11Probe& x11) {
  auto state = app.window_state("main");
  ASSERT_TRUE(state) << state.error();
  const auto id = state->value("x11Id", XWindowId{0});
  ASSERT_NE(id, 0u);
  if (x11.active_window() != id) x11.activate(id);
  // Activation is a request to the window manager and takes effect later, so the result is polled.
  ASSERT_TRUE(X11Probe::eventually([&] { return x11.active_window() == id; }, kPatience))
      << "the main window never became active";
}

// Uses run and not peek, because peek would record a test failure for each read made while the
// page loads. An empty string comes back when neither layout appears.
std::string wait_for_layout(Page& main) {
  std::string layout;
  X11Probe::eventually(
      [&] {
        for (const char* id : {"layout-main", "layout-onboarding"}) {
          // Errors are a page still (re)loading: asked again.
          auto seen = main.run("element", Json{{"testId", id}});
          if (seen && (*seen)["element"].is_object()) {
            layout = id;
            return true;
          }
        }
        return false;
      },
      kPatience);
  if (layout.empty()) ADD_FAILURE() << "the page chose no layout; startup error: " << json::dump(main.peek("startup-error"));
  return layout;
}

void LaunchedApp::start(const std::map<std::string, std::string>& environment) {
  // The running application goes first, so two never share the home. The home itself is kept when
  // present, so a second start finds the data of the first.
  app.reset();
  if (!home) {
    auto created = AppHome::create("journey");
    ASSERT_TRUE(created) << created.error();
    home.emplace(std::move(*created));
  }
  // Never the real services: unless a test serves them, both addresses lead
  // to a closed port on this machine.
  std::map<std::string, std::string> variables = {{"HOLLOWPEAK_API_BASE", "http://127.0.0.1:9"},
                                                  {"MURMURLY_MODEL_BASE", "http://127.0.0.1:9"}};
  // Entries of the caller replace the defaults of the same name and add to the rest.
  for (const auto& [name, value] : environment) variables[name] = value;
  auto started = RunningApp::start(MURMURLY_APP, *home, variables);
  ASSERT_TRUE(started) << started.error();
  app = std::move(*started);
  // Page waits are long; the control connection must outwait them.
  app->control().set_timeout(std::chrono::duration_cast<std::chrono::milliseconds>(kPatience) + 60s);
}

}  // namespace murmurly::testing
