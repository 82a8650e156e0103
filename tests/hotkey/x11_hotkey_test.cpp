// The global shortcut on a real X display: keys pressed with xdotool, other
// programs played by a second X connection.
#include <gtest/gtest.h>

#include <X11/keysym.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "app/startup.h"
#include "fixtures/temp_dir.h"
#include "hotkey/binding.h"
#include "platform/linux/x11/x11_hotkeys.h"
#include "platform/linux/x11/x11_injector.h"
#include "x11_session.h"

namespace murmurly {
namespace {

using namespace std::chrono_literals;

// The kinds of the "hotkey" events, in the order they arrived.
class HotkeyKinds {
 public:
  // The callback captures this and runs on whichever thread emits the event, so the list is
  // touched only under the mutex. Events of other names are dropped before the lock is taken.
  explicit HotkeyKinds(EventBus& events)
      : subscription_(events.subscribe([this](const std::string& name, const Json& payload) {
          if (name != hotkey::kEvent) return;
          std::lock_guard lock(mutex_);
          kinds_.push_back(payload["kind"].get<std::string>());
          arrived_.notify_all();
        })) {}

  // Waits for `count` events, then a little longer so that extra ones show
  // too, and hands them over.
  std::vector<std::string> take(std::size_t count) {
    std::unique_lock lock(mutex_);
    // A timeout is not reported here: after 10 seconds the list is handed over as it is, and the
    // caller's comparison shows what is missing. With a count of 0 the condition holds at once.
    arrived_.wait_for(lock, 10s, [&] { return kinds_.size() >= count; });
    // Unlocked for the pause, or the callback would block and a surplus event could not join the
    // list.
    lock.unlock();
    std::this_thread::sleep_for(300ms);
    lock.lock();
    // Leaves the list empty, so the next call counts from zero.
    return std::exchange(kinds_, {});
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<std::string> kinds_;
  // Declared last so that it is built after the mutex and the list its callback uses, and
  // destroyed before them.
  EventBus::Subscription subscription_;
};

// The members are built before SetUp runs, so they exist even when there is no display and the
// test is skipped. Their order matters: the handle points to the service and the core, and the
// listener subscribes to the core's events.
class X11Shortcut : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::have_display()) GTEST_SKIP() << testing::kNeedsDisplay;
  }

  // A failed assertion leaves only this helper; the test goes on and is marked as failed.
  static void press(const std::string& keys) { ASSERT_TRUE(testing::xdotool({"key", keys})); }

  testing::TempDir dir;
  CoreState core;
  platform::X11HotkeyService service;
  AppHandle app{core.db, core.transcribe, core.events, core.blocking, dir.path(), {.hotkeys = &service}};
  hotkey::RegisteredShortcut cell;
  HotkeyKinds kinds{core.events};
};

using Kinds = std::vector<std::string>;

TEST_F(X11Shortcut, PressAndReleaseAreReportedInEitherMode) {
  // A toggle binding reports the release as well, so two presses give four events in both modes.
  const std::pair<const char*, Kinds> cases[] = {
      {"ptt", {"pressed", "released", "pressed", "released"}},
      {"toggle", {"toggled", "released", "toggled", "released"}},
  };
  for (const auto& [mode, expected] : cases) {
    // The second round binds the same combination again without letting go of it first; only the
    // mode differs.
    ASSERT_TRUE(hotkey::apply_binding(app, cell, "Ctrl+Shift+K", mode));
    press("ctrl+shift+k");
    press("ctrl+shift+k");
    EXPECT_EQ(kinds.take(4), expected) << mode;
  }
}

TEST_F(X11Shortcut, HoldingTheKeysGivesOnePressAndOneRelease) {
  ASSERT_TRUE(hotkey::apply_binding(app, cell, "Super+F9", "ptt"));
  // Longer than the key repeat delay, so the server repeats the key.
  ASSERT_TRUE(testing::xdotool({"keydown", "super+F9", "sleep", "1.5", "keyup", "F9", "keyup", "super"}));
  // Repeats passed on as presses would make the list longer than two.
  EXPECT_EQ(kinds.take(2), (Kinds{"pressed", "released"}));
}

TEST_F(X11Shortcut, LockKeysDoNotStopTheShortcut) {
  auto other = testing::OtherClient::connect();
  ASSERT_TRUE(other) << other.error();
  ASSERT_TRUE(hotkey::apply_binding(app, cell, "Alt+F8", "ptt"));
  // X matches a grab's modifiers exactly, lock bits included, so a grab for Alt+F8 alone stays
  // silent while Caps Lock or Num Lock is on.
  const char* lock_sets[] = {"Caps_Lock", "Num_Lock", "Caps_Lock Num_Lock"};
  for (const char* locks : lock_sets) {
    std::vector<std::string> toggle_locks = {"key"};
    // Splits at the spaces: "Caps_Lock Num_Lock" becomes the arguments key, Caps_Lock, Num_Lock.
    // The last name has no space after it, which empties the rest and ends the loop.
    for (std::string_view rest = locks; !rest.empty();) {
      auto space = rest.find(' ');
      toggle_locks.emplace_back(rest.substr(0, space));
      rest = space == rest.npos ? std::string_view() : rest.substr(space + 1);
    }
    const auto unlocked = other->modifier_state();
    ASSERT_TRUE(testing::xdotool(toggle_locks));
    // Without this check the test would pass on a keyboard where the lock keys do nothing.
    EXPECT_NE(other->modifier_state(), unlocked) << locks << " did not lock anything";
    press("alt+F8");
    EXPECT_EQ(kinds.take(2), (Kinds{"pressed", "released"})) << locks;
    // A second tap turns the locks off again, so that the next set starts from the same state.
    ASSERT_TRUE(testing::xdotool(toggle_locks));
    EXPECT_EQ(other->modifier_state(), unlocked);
  }
}

TEST_F(X11Shortcut, RebindingReleasesTheOldCombination) {
  ASSERT_TRUE(hotkey::apply_binding(app, cell, "Ctrl+Alt+Y", "ptt"));
  ASSERT_TRUE(hotkey::apply_binding(app, cell, "Ctrl+Alt+U", "ptt"));
  auto other = testing::OtherClient::connect();
  ASSERT_TRUE(other) << other.error();
  // The server refuses a combination another client has grabbed, so success proves that rebinding
  // let go of it.
  EXPECT_TRUE(other->grab(XK_y, XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1)) << "the old combination is still held";
  press("ctrl+alt+y");
  press("ctrl+alt+u");
  // Two events, not four: Ctrl+Alt+Y now belongs to the other client, and only Ctrl+Alt+U reports.
  EXPECT_EQ(kinds.take(2), (Kinds{"pressed", "released"}));
}

TEST_F(X11Shortcut, ACombinationHeldByAnotherProgramIsRefusedAndNothingOfItIsKept) {
  ASSERT_TRUE(hotkey::apply_binding(app, cell, "Ctrl+Alt+U", "ptt"));
  auto other = testing::OtherClient::connect();
  ASSERT_TRUE(other) << other.error();
  // Taken only while Caps Lock is on: still not ours to have.
  ASSERT_TRUE(other->grab(XK_j, XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1 | XCB_MOD_MASK_LOCK));

  auto refused = hotkey::apply_binding(app, cell, "ctrl+alt+j", "ptt");
  ASSERT_FALSE(refused);
  // The text carries the normalised spelling, not the lower case that was passed in.
  EXPECT_EQ(refused.error(), "the shortcut Ctrl+Alt+J is already taken by another application");

  // The grabs that did succeed were given back...
  auto third = testing::OtherClient::connect();
  ASSERT_TRUE(third) << third.error();
  // The other client holds J only together with Caps Lock, so the plain combination can be refused
  // only if the service kept its own grab.
  EXPECT_TRUE(third->grab(XK_j, XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1));
  // ...and the shortcut from before still works.
  press("ctrl+alt+u");
  EXPECT_EQ(kinds.take(2), (Kinds{"pressed", "released"}));
}

TEST_F(X11Shortcut, SetBindingWithAnUnsupportedKeyKeepsThePreviousShortcut) {
  ASSERT_TRUE(core.db.init(dir.path()));
  ASSERT_TRUE(hotkey::set_binding(app, cell, "Ctrl+Shift+K", "ptt"));
  auto refused = hotkey::set_binding(app, cell, "Ctrl+;", "toggle");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "unsupported key: ;");
  press("ctrl+shift+k");
  EXPECT_EQ(kinds.take(2), (Kinds{"pressed", "released"}));
  // The refused call asked for "toggle" too; neither its mode nor its keys may replace the stored
  // pair.
  EXPECT_EQ(hotkey::get_binding(app), (hotkey::Binding{"ptt", "Ctrl+Shift+K"}));
}

TEST_F(X11Shortcut, AfterShutDownNothingIsReportedAndTheCombinationIsFree) {
  ASSERT_TRUE(hotkey::apply_binding(app, cell, "Ctrl+Shift+K", "ptt"));
  service.shut_down();
  press("ctrl+shift+k");
  // Waiting for no events still takes the 300 ms pause, the time a stray event has to show up.
  EXPECT_EQ(kinds.take(0), Kinds{});
  auto other = testing::OtherClient::connect();
  ASSERT_TRUE(other) << other.error();
  EXPECT_TRUE(other->grab(XK_k, XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_SHIFT));
  // A combination not used before in this test, so the refusal comes from the service having been
  // shut down.
  EXPECT_FALSE(hotkey::apply_binding(app, cell, "Ctrl+Shift+L", "ptt"));
}

// Runs without a display too: that is the point.
TEST(X11Unavailable, RegisteringAndTypingFailWithAClearText) {
  struct Case {
    const char* display;
    std::string shortcut_error;
    std::string typing_error;
  };
  const Case cases[] = {
      {nullptr, "cannot register the shortcut: no X11 display (DISPLAY is not set)",
       "cannot type the text: no X11 display (DISPLAY is not set)"},
      {":4711", "cannot register the shortcut: cannot connect to the X11 display \":4711\"",
       "cannot type the text: cannot connect to the X11 display \":4711\""},
  };
  for (const auto& c : cases) {
    // Set before the service and the injector are built, and restored after both are gone, as
    // locals are destroyed in reverse order. A null display removes the variable.
    testing::ScopedEnv display("DISPLAY", c.display);
    platform::X11HotkeyService hotkeys;
    auto registered = hotkeys.register_shortcut(*hotkey::parse_shortcut("Alt+Space"), [](platform::KeyState) {});
    ASSERT_FALSE(registered);
    EXPECT_EQ(registered.error(), c.shortcut_error);

    platform::X11TextInjector typist;
    auto typed = typist.type_text("hello");
    ASSERT_FALSE(typed);
    EXPECT_EQ(typed.error(), c.typing_error);
  }
}

}  // namespace
}  // namespace murmurly
