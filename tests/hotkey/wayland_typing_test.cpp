// Typing on the Wayland desktop (headless sway): native Wayland windows take
// the keys of a virtual keyboard whose keymap holds the text's characters;
// Xwayland windows are typed into through XTEST; where no virtual keyboard
// can be had, typing fails with a text that says why.
#include <gtest/gtest.h>

#include <linux/input-event-codes.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "account/mock_hollowpeak.h"
#include "fixtures/cloud_dictation_core.h"
#include "fixtures/helper_process.h"
#include "every_script.h"
#include "fixtures/temp_dir.h"
#include "fixtures/wayland_desktop.h"
#include "fixtures/wayland_keyboard.h"
#include "output/injection.h"
#include "pipeline/transcribe.h"
#include "store/history.h"
#include "platform/linux/wayland/wayland_injector.h"
#include "platform/linux/wayland_session_injector.h"
#include "platform/linux/x11/x11_injector.h"
#include "x11_session.h"

namespace murmurly {
namespace {

using testing::ScopedEnv;

// This process on the Wayland desktop, as a program started in that session.
class OnWaylandDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::have_wayland_desktop()) GTEST_SKIP() << testing::kNeedsWaylandDesktop;
    for (const auto& [name, value] : testing::wayland_session_environment()) {
      session_env.push_back(std::make_unique<ScopedEnv>(name.c_str(), value.c_str()));
    }
  }

  void open_target(const testing::WindowPlace& place) {
    auto started = testing::TypingWindow::open(dir / "typed.txt", place);
    ASSERT_TRUE(started) << started.error();
    target = std::move(*started);
  }

  std::vector<std::unique_ptr<ScopedEnv>> session_env;
  testing::TempDir dir;
  std::unique_ptr<testing::TypingWindow> target;
};

class VirtualKeyboardTyping : public OnWaylandDesktop {
 protected:
  void SetUp() override {
    OnWaylandDesktop::SetUp();
    if (IsSkipped()) return;
    open_target(testing::wayland_window_place());
  }

  platform::VirtualKeyboardInjector typist;
};

TEST_F(VirtualKeyboardTyping, EveryScriptArrivesExactlyInANativeWindow) {
  testing::expect_every_script_arrives(typist, *target);
}

// Each text below needs a keymap with a character the one before lacked, and
// a new typist starts with a new keyboard: the first character typed after
// every upload is the one a lost key would take.
TEST_F(VirtualKeyboardTyping, TheFirstCharacterAfterEveryNewKeymapArrives) {
  const char* texts[] = {"Ärger ", "über ", "Öl ", "— ", "日本語 ", "✓ ", "🙂", "\n", "Zürich", "ÿ"};
  std::string expected;
  for (bool fresh_keyboard : {false, true}) {
    for (const char* text : texts) {
      std::optional<platform::VirtualKeyboardInjector> fresh;
      platform::TextInjector* used = &typist;
      if (fresh_keyboard) used = &fresh.emplace();
      auto typed = injection::inject(used, text);
      ASSERT_TRUE(typed) << typed.error();
      expected += text;
      ASSERT_TRUE(target->shows(expected)) << "after \"" << text << "\" the window shows \"" << target->text()
                                           << "\"";
    }
  }
}

TEST_F(VirtualKeyboardTyping, ALongTextWithMoreDistinctCharactersThanOneKeymapHolds) {
  std::string text;
  for (char32_t c = 0x4E00; c < 0x4E00 + 300; ++c) {
    text += static_cast<char>(0xE0 | (c >> 12));
    text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    text += static_cast<char>(0x80 | (c & 0x3F));
    if (c % 16 == 0) text += " Größe (" + std::to_string(c % 97) + ") ";
  }
  auto typed = injection::inject(&typist, text);
  ASSERT_TRUE(typed) << typed.error();
  EXPECT_TRUE(target->shows(text)) << "the window shows \"" << target->text() << "\"";
}

// The compositor may give its keyboards another layout while the
// application runs (the user changes it in the desktop's settings); the
// virtual keyboard's keys must still type the text's characters.
TEST_F(VirtualKeyboardTyping, ALayoutChangeOfTheDesktopDoesNotChangeWhatIsTyped) {
  ASSERT_TRUE(injection::inject(&typist, "yz ü"));
  ASSERT_TRUE(target->shows("yz ü"));
  ASSERT_TRUE(testing::sway_command("input type:keyboard xkb_layout de"));
  ASSERT_TRUE(injection::inject(&typist, "zy üy"));
  EXPECT_TRUE(target->shows("yz üzy üy")) << "the window shows \"" << target->text() << "\"";
  ASSERT_TRUE(testing::sway_command("input type:keyboard xkb_layout us"));
}

// A Wayland client cannot see which keys the user holds. The virtual
// keyboard has modifiers of its own, none of them pressed: a Ctrl or Alt
// still held on the user's keyboard leaves the typed characters alone (held
// Ctrl would make "a" select all and the next characters replace it).
TEST_F(VirtualKeyboardTyping, ModifiersHeldOnTheUsersKeyboardDoNotReachTheTypedText) {
  auto user = testing::UserKeyboard::connect();
  ASSERT_TRUE(user) << user.error();
  struct Case {
    const char* name;
    std::uint32_t key;
  };
  const Case cases[] = {{"Ctrl", KEY_LEFTCTRL}, {"Alt", KEY_LEFTALT}, {"Shift", KEY_LEFTSHIFT}, {"Super", KEY_LEFTMETA}};
  const std::string text = "a wq zÄ ";
  std::string expected;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE((*user)->press(c.key));
    auto typed = injection::inject(&typist, text);
    ASSERT_TRUE((*user)->release(c.key));
    ASSERT_TRUE(typed) << typed.error();
    expected += text;
    EXPECT_TRUE(target->shows(expected)) << "the window shows \"" << target->text() << "\"";
  }
}

// The typing keymap belongs to the virtual keyboard: the user's keyboard
// types with its own layout afterwards (German: Y is "z", Shift+1 is "!").
TEST_F(VirtualKeyboardTyping, TheUsersKeyboardKeepsItsLayoutAfterwards) {
  auto user = testing::UserKeyboard::connect("de");
  ASSERT_TRUE(user) << user.error();
  ASSERT_TRUE((*user)->tap(KEY_Y));
  ASSERT_TRUE(target->shows("z"));
  ASSERT_TRUE(injection::inject(&typist, "日本 é ✓"));
  ASSERT_TRUE(target->shows("z日本 é ✓"));
  ASSERT_TRUE((*user)->tap(KEY_Y));
  ASSERT_TRUE((*user)->press(KEY_LEFTSHIFT));
  ASSERT_TRUE((*user)->tap(KEY_1));
  ASSERT_TRUE((*user)->release(KEY_LEFTSHIFT));
  ASSERT_TRUE((*user)->tap(KEY_Z));
  EXPECT_TRUE(target->shows("z日本 é ✓z!y")) << "the window shows \"" << target->text() << "\"";
}

// Where the focus is decides how a text is typed: an Xwayland window through
// XTEST on its X display, a native one through the virtual keyboard.
class SessionTyping : public OnWaylandDesktop {
 protected:
  std::shared_ptr<platform::X11TextInjector> x11 =
      std::make_shared<platform::X11TextInjector>(platform::X11TextInjector::OnXwayland{});
  platform::WaylandSessionInjector typist{x11, std::make_shared<platform::VirtualKeyboardInjector>()};
};

// The user's layout reaches Xwayland through the Wayland keyboard, while
// XTEST's keyboard types with a layout of its own: a German user's last key
// must not turn a typed "y" into "z".
TEST_F(SessionTyping, AnXwaylandWindowWithTheFocusIsTypedIntoThroughXTest) {
  open_target(testing::xwayland_window_place());
  auto user = testing::UserKeyboard::connect("de");
  ASSERT_TRUE(user) << user.error();
  ASSERT_TRUE((*user)->tap(KEY_Y));
  ASSERT_TRUE(target->shows("z"));
  EXPECT_TRUE(x11->focus_is_on_a_window());

  const std::string text = "Typed on the X display: y z, 1+1=2! Grüße 日本 ✓\n";
  auto typed = injection::inject(&typist, text);
  ASSERT_TRUE(typed) << typed.error();
  EXPECT_TRUE(target->shows("z" + text)) << "the window shows \"" << target->text() << "\"";
  // A virtual keyboard would have left its typing keymap, without a Shift
  // key, as Xwayland's mapping.
  auto xwayland = testing::OtherClient::connect();
  ASSERT_TRUE(xwayland) << xwayland.error();
  auto mapping = xwayland->keyboard_mapping();
  ASSERT_TRUE(mapping) << mapping.error();
  EXPECT_TRUE(mapping->find(0xffe1 /* Shift_L */).has_value());
}

TEST_F(SessionTyping, ANativeWindowWithTheFocusIsTypedIntoThroughTheVirtualKeyboard) {
  testing::TempDir other_dir;
  auto behind = testing::TypingWindow::open(other_dir / "behind.txt", testing::xwayland_window_place());
  ASSERT_TRUE(behind) << behind.error();
  open_target(testing::wayland_window_place());
  EXPECT_FALSE(x11->focus_is_on_a_window());
  const std::string text = "Native: Ärger über Öl — 日本語 ✓ 🙂";
  auto typed = injection::inject(&typist, text);
  ASSERT_TRUE(typed) << typed.error();
  EXPECT_TRUE(target->shows(text)) << "the window shows \"" << target->text() << "\"";
  EXPECT_EQ((*behind)->text(), "");
}

TEST(TypingWithoutAVirtualKeyboard, FailsWithATextThatSaysWhy) {
  struct Case {
    const char* name;
    bool refuse;
    const char* error;
  };
  const Case cases[] = {
      {"a desktop that offers none", false,
       "cannot type the text: this Wayland desktop offers no virtual keyboard to type with "
       "(zwp_virtual_keyboard_manager_v1)"},
      {"a desktop that refuses one", true,
       "cannot type the text: the Wayland compositor does not let this program use a virtual keyboard"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    auto compositor = testing::start_bare_compositor(dir.path(), c.refuse);
    ASSERT_TRUE(compositor) << compositor.error();
    ScopedEnv wayland("WAYLAND_DISPLAY", (dir / testing::kBareDisplay).c_str());
    ScopedEnv no_x("DISPLAY", nullptr);
    platform::WaylandSessionInjector typist(std::make_shared<platform::X11TextInjector>(),
                                            std::make_shared<platform::VirtualKeyboardInjector>());
    auto typed = injection::inject(&typist, "hello");
    ASSERT_FALSE(typed);
    EXPECT_EQ(typed.error(), c.error);
    // Nothing is left half done: the next text fails the same way.
    auto again = injection::inject(&typist, "again");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), c.error);
  }
}

// A whole dictation on such a desktop: the text is recognised and kept in
// the history as not typed, and standard error gets one line saying why.
TEST(TypingWithoutAVirtualKeyboard, TheDictationStaysInTheHistoryUntyped) {
  testing::TempDir dir;
  auto compositor = testing::start_bare_compositor(dir.path(), false);
  ASSERT_TRUE(compositor) << compositor.error();
  ScopedEnv wayland("WAYLAND_DISPLAY", (dir / testing::kBareDisplay).c_str());
  ScopedEnv no_x("DISPLAY", nullptr);
  testing::MockHollowpeak service;
  service.answer("/v1/voice/transcribe", {200, R"({"text":"Ärger über Öl"})"});
  testing::CloudDictationCore dictation(service.base_url(), dir.path());
  ASSERT_TRUE(dictation.start(/*type_results=*/true));
  platform::WaylandSessionInjector typist(std::make_shared<platform::X11TextInjector>(),
                                          std::make_shared<platform::VirtualKeyboardInjector>());
  dictation.app.platform.injector = &typist;
  // The way of typing is chosen, and said, once: here before the dictation.
  EXPECT_EQ(typist.typing_status().backend, "");

  ::testing::internal::CaptureStderr();
  auto text = transcribe::run_transcription(dictation.app, std::vector<float>(16000, 0.25f), 1000);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "Ärger über Öl");
  auto rows = list_history(**dictation.core.db.pool(), std::nullopt);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].text, "Ärger über Öl");
  EXPECT_FALSE((*rows)[0].injected);
  EXPECT_EQ(err,
            "[murmurly] dictation not typed: cannot type the text: this Wayland desktop offers no virtual keyboard "
            "to type with (zwp_virtual_keyboard_manager_v1)\n");
}

}  // namespace
}  // namespace murmurly
